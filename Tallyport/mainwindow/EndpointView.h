#pragma once

#include "Tallyport/mainwindow/RouteLayout.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;

namespace tallyport::mainwindow {

// The role chip and status markers of a card: the full form with words when it fits the width it
// is given, else symbols only with the words as tooltips. One accessibility element, whose spoken
// text is the same in both forms.
class DeviceBadges : public QWidget {
public:
    DeviceBadges(RouteRole role, bool online, DeviceActivity activity, bool warning, bool critical, int sourceCount,
                 QWidget* parent = nullptr);
    // Narrower than a single word: some markers, or all, are symbols only.
    bool isCompact() const { return form_ != Form::full; }
    bool isAllSymbols() const { return form_ == Form::symbols; }
    // The lines the markers take: more than one where a line cannot hold every word.
    int lineCount() const { return form_ == Form::full ? static_cast<int>(starts_.size()) : 1; }
    QString chipText() const { return chip_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Item {
        const char* symbol;
        QString text;
        int tone;  // 0 verified, 1 tertiary, 2 accent, 3 warning, 4 failure
    };
    // Every word, over as many lines as it takes, while each marker fits a line; below that, on
    // one line, the words of what needs attention (offline, a warning, critical); those of a
    // warning or critical; symbols only.
    enum class Form { full, attention, gravest, symbols };
    static constexpr int lineGap = 2;
    static bool worded(const Item& item, Form form);
    static int lineHeight();
    int chipWidth() const;
    int itemWidth(const Item& item, Form form) const;
    // On one line.
    int width(Form form) const;
    // The index of the marker each line begins with (the first line's is 0, after the chip).
    std::vector<int> lineStarts(int room) const;
    bool wordsFit(int room) const;
    void choose();

    QString chip_;
    bool chipFilled_ = true;
    std::vector<Item> items_;
    Form form_ = Form::full;
    std::vector<int> starts_{0};
};

// The card of one source or destination: picture, badges, name, kind, figure, bar, secondary
// line, outcome. It draws the RouteEndpoint it was built with and keeps no state of its own.
class EndpointView : public QWidget {
public:
    EndpointView(RouteEndpoint endpoint, RouteStage stage, RouteLayout::Density density, int sourceCount,
                 bool routeCompact, std::function<void(const std::string&)> onRemove, QWidget* parent = nullptr);

    const RouteEndpoint& model() const { return endpoint_; }
    int infoWidth() const { return infoWidth_; }

private:
    RouteEndpoint endpoint_;
    int infoWidth_ = 0;
};

}  // namespace tallyport::mainwindow
