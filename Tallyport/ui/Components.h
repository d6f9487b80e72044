#pragma once

#include "Tallyport/ui/DesignSystem.h"

#include <QPalette>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <variant>

namespace tallyport::ui {

// Gives a role of the widget's palette the token's colour for the appearance in effect, and keeps
// the binding: every change of the appearance resolves every bound widget again
// (reapplyTokenColors), so that a colour never stays from the appearance a widget was built in.
// `group` QPalette::All binds the role in every colour group.
void bindTokenColor(QWidget* widget, QPalette::ColorRole role, const DynamicColor& color,
                    QPalette::ColorGroup group = QPalette::All);
// The token bound to a role of the widget, if any.
std::optional<DynamicColor> boundTokenColor(const QWidget* widget, QPalette::ColorRole role,
                                            QPalette::ColorGroup group = QPalette::All);
// Resolves every binding of every widget of the application for the appearance in effect.
void reapplyTokenColors();

// Sizes and places a window about to be shown so that it stands whole, frame included, on the
// screen of `over` (the primary screen without it), centred over `over` or on the screen: a
// window manager left to itself may place a window partly off the screen, and a default size may
// not fit a small one. The frame is taken as `over`'s own when it is shown, else estimated.
void placeWholeOnScreen(QWidget* window, const QWidget* over);

// The rows a line of `text` in `font` takes above and below its baseline, whatever fonts draw it: a
// glyph the font lacks (an isolate around a name, a mark) comes from another installed font with a
// taller line, and some fonts draw accents over capitals above their ascent or underscores on their
// descent's last row. At least the rows of the catalogue's tallest letters, so that every text of
// a style takes the same line; `text` empty for those alone.
struct TextLine {
    int above = 0;
    int below = 0;
    int height() const { return above + below; }
    // The baseline of this line centred in `rows`.
    int baselineIn(int rows) const { return (rows - height()) / 2 + above; }
};
TextLine textLine(const QFont& font, const QString& text);

// A line of text drawn in a token colour, resolved when painted (a QLabel keeps the colour of its
// palette and would not follow the appearance). Plain text, never markup; elided at the end when
// narrower than its text. Its accessible name is its text. Its height holds the text's ink
// whatever fonts draw it (textLine).
class TPText : public QWidget {
public:
    TPText(QString text, QFont font, DynamicColor color, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(QString text);
    void setTextFont(QFont font);
    void setColor(DynamicColor color);
    void setTracking(double points);
    // Wrapped at word boundaries over as many lines as the width needs (line breaks kept).
    void setWrapping(bool on);

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return wrapping_; }
    int heightForWidth(int width) const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    DynamicColor color_;
    bool wrapping_ = false;
    // The line of the text and font as they are (of the font alone when wrapping), until either
    // changes.
    TextLine line() const;
    mutable std::optional<TextLine> line_;
};

// A section's title in upper case (diacritics kept), marked as a heading, with an optional
// trailing widget at the far end; without one the row ends in empty space.
class TPSectionHeader : public QWidget {
public:
    explicit TPSectionHeader(const QString& title, QWidget* trailing = nullptr, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    TPText* titleText() const { return title_; }

private:
    TPText* title_;
};

// The status's symbol and a text in its tone, on a capsule of the tone at 14 % opacity; one
// accessible element named by its text. An empty text still draws the symbol and the capsule.
class TPStatusBadge : public QWidget {
public:
    TPStatusBadge(TPStatus status, QString text, QWidget* parent = nullptr);
    void set(TPStatus status, QString text);
    TPStatus status() const { return status_; }
    const QString& text() const { return text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TPStatus status_;
    QString text_;
};

// A rounded panel that other widgets sit on. Its colours are looked up at every paint, so it
// follows the appearance: the fill (a design token, or a colour role of its own palette) and,
// where given, a one-pixel border, drawn half a pixel in so that the line stays sharp.
class TPRoundedFrame : public QWidget {
public:
    using Fill = std::variant<DynamicColor, QPalette::ColorRole>;
    TPRoundedFrame(double radius, Fill fill, std::optional<DynamicColor> border = std::nullopt, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    Fill fill_;
    std::optional<DynamicColor> border_;
};

// A volume's capacity, 6 points high across the width given: the used part, then the bytes a job
// is about to write, in the failure colour when they do not fit in the free bytes. Hidden from
// accessibility.
class TPCapacityBar : public QWidget {
public:
    TPCapacityBar(std::int64_t total, std::int64_t free, std::int64_t incoming, QWidget* parent = nullptr);
    void set(std::int64_t total, std::int64_t free, std::int64_t incoming);

    static constexpr int height = 6;
    QSize sizeHint() const override { return {120, height}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::int64_t total_;
    std::int64_t free_;
    std::int64_t incoming_;
};

}  // namespace tallyport::ui
