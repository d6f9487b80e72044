#pragma once

#include "Tallyport/engine/job/IncidentBuilder.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/IncidentColumn.h"

#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QVBoxLayout;

namespace tallyport::ui {
class TPText;
}

namespace tallyport::mainwindow {

class StatusMark;

// The path an incident is about, on one line, shown by the name rule (`text`) and elided in the
// middle. It is selected whole or not at all, and a copy (Ctrl+C, or its context menu) puts the
// whole path itself (`path`) on the clipboard, never the elided or marked text on screen.
class IncidentSubject : public QWidget {
    Q_OBJECT

public:
    IncidentSubject(QString text, QString path, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    const QString& path() const { return path_; }
    // What fits in the current width.
    QString shownText() const;
    bool isSelected() const { return selected_; }
    void copy() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QString text_;
    QString path_;
    bool selected_ = false;
};

// One incident: its severity, title, cause, the advice when there is one and its subject when
// there is one, beside a bar in the severity's colour on the leading edge. It only draws; one
// accessible element named by its lines.
class IncidentRow : public QWidget {
    Q_OBJECT

public:
    explicit IncidentRow(Incident incident, QWidget* parent = nullptr);

    const Incident& incident() const { return incident_; }

    // The text of a catalogue key in the interface language, each argument filling the next
    // placeholder. Without arguments the text is returned as written, so that a literal "%" in
    // it is never taken for a placeholder.
    static QString fmt(std::string_view key, const std::vector<std::string>& args);

    static constexpr double barWidth = 2.5;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Incident incident_;
};

// The column beside the route: a headline with its status, the incidents in the order given,
// the checks that passed and a closing note, over the surface colour, scrolled when taller than
// the window. It holds no state of its own beyond what it was last given, and offers no action.
class IncidentPanel : public QScrollArea {
    Q_OBJECT

public:
    explicit IncidentPanel(QWidget* parent = nullptr);

    // Rebuilt only when the content or the interface language differs from the last one, so
    // that a job's frequent redraws neither rebuild the rows nor lose a selection.
    void setContent(const IncidentColumnModel& content);
    const IncidentColumnModel& content() const { return content_; }

private:
    void rebuildSections();

    IncidentColumnModel content_;
    std::optional<AppLanguage> language_;
    QVBoxLayout* column_ = nullptr;
    QWidget* headline_ = nullptr;
    StatusMark* headlineMark_ = nullptr;
    ui::TPText* headlineText_ = nullptr;
    QWidget* sections_ = nullptr;
    ui::TPText* footnote_ = nullptr;
};

}  // namespace tallyport::mainwindow
