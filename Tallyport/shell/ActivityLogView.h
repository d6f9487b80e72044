#pragma once

#include "Tallyport/core/Activity.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/ui/DesignSystem.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tallyport::ui {
class RunnerModel;
class TPStatusBadge;
}  // namespace tallyport::ui

namespace tallyport::shell {

// The collapsible console under the route: the runner's activity lines coloured by the kind their
// writer gave them, a badge counting the lines that need attention, a filter and a copy button. Whether it is
// expanded belongs to the footer, read and written through the two functions it is given; the
// panel only flips it. The filter text is the panel's own and is kept while it is collapsed.
// GUI thread only.
class ActivityLogView : public QWidget {
public:
    // The lines that contain `filter` regardless of case (UTF-8 decoded, bad bytes as U+FFFD), in
    // their order; all of them for an empty filter.
    static bool matches(const std::string& line, const QString& filter);
    static std::vector<std::string> visible(const std::vector<std::string>& lines, const QString& filter);
    // Lines that need attention: warnings and failures. A notice is marked but not counted.
    static int warningCount(const std::vector<ActivityEntry>& lines);
    static bool needsAttention(ActivityKind kind);
    // The line's colour token: failure, warning (warnings and notices) or secondary.
    static const ui::DynamicColor& color(ActivityKind kind);

    // The most lines the panel keeps, as the runner does.
    static constexpr std::size_t lineLimit = 200;

    ActivityLogView(std::function<bool()> isExpanded, std::function<void(bool)> setExpanded,
                    QWidget* parent = nullptr);
    ~ActivityLogView() override;

    // Shows `lines` (oldest first). Lines dropped from the front and lines appended are applied one
    // by one, so that a long job does not redraw the whole list for each new line.
    void setLines(const std::vector<ActivityEntry>& lines);
    // Follows the runner's activity lines from now on, for as long as both exist.
    void follow(ui::RunnerModel& model);
    // Reads the footer's flag again (after the footer changed it by itself).
    void syncExpanded();

    const std::vector<ActivityEntry>& lines() const { return lines_; }
    // What the list shows now, as Copy puts it on the clipboard.
    QString shownText() const;
    void copyShown() const;

private:
    void retranslate();
    void filterChanged();
    void rebuildList();
    bool shows(const ActivityEntry& line) const;
    void appendRow(const ActivityEntry& line);
    void removeFirstRow();
    void updateBadge();
    bool atBottom() const;
    void scrollToBottom();

    std::function<bool()> isExpanded_;
    std::function<void(bool)> setExpanded_;
    std::vector<ActivityEntry> lines_;
    QString filter_;
    int shownCount_ = 0;       // rows in the list
    bool displayed_ = false;   // the first lines are shown without scrolling

    QPushButton* toggle_;
    ui::TPStatusBadge* badge_;
    QLineEdit* filterField_;
    QPushButton* copy_;
    QWidget* console_;
    QPlainTextEdit* list_;
    LanguageStore::ObserverId languageObserver_ = 0;
};

}  // namespace tallyport::shell
