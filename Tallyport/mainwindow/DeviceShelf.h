#pragma once

#include "Tallyport/mainwindow/ContentView.h"

#include <QPoint>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QHBoxLayout;
class QScrollArea;

namespace tallyport::ui {
class TPSectionHeader;
class TPText;
}  // namespace tallyport::ui

namespace tallyport::mainwindow {

// One volume on the device shelf: its picture, name, kind, and free space or that it is offline.
// It only draws; the shelf gives it its gestures and the actions that assistive technology lists.
// One accessibility element combining its children. GUI thread only.
class DeviceShelfItem : public QWidget {
    Q_OBJECT

public:
    static constexpr int itemWidth = 204;
    static constexpr double artSize = 84;
    static constexpr double dimmedOpacity = 0.45;

    struct Actions {
        std::function<void()> useAsSource;
        std::function<void()> useAsDestination;
    };

    DeviceShelfItem(const std::string& name, std::optional<MediaClass> media, std::optional<std::int64_t> freeBytes,
                    bool online, QWidget* parent = nullptr);

    // Drawn at 0.45 opacity when dimmed (a volume already in the route); it keeps its gestures.
    void setDimmed(bool dimmed);
    // Writes the kind and the free space again (a new figure, the language), in place. A volume
    // that is not answering says so in place of its free space.
    void setTexts(std::optional<MediaClass> media, std::optional<std::int64_t> freeBytes, bool online,
                  bool answering = true);
    bool isDimmed() const { return dimmed_; }
    bool isAnswering() const { return answering_; }
    void setActions(Actions actions) { actions_ = std::move(actions); }
    const Actions& actions() const { return actions_; }

    const QString& name() const { return name_; }
    QString kindText() const;
    QString spaceText() const;

private:
    QString name_;
    Actions actions_;
    bool dimmed_ = false;
    bool answering_ = true;
};

// The strip that lists the mounted volumes: a header row, then a horizontal scroll row of one
// item per volume in the window's order. A volume is dragged onto the route (press, move at least
// 4 pt, release over the sources or the destinations zone) or given a role from its menu; a
// volume that does not answer is shown as unavailable and offers no role, since nothing of it can
// be read.
// Positions are measured in the "root" widget, as the route's zone frames are. GUI thread only.
class DeviceShelf : public QWidget {
    Q_OBJECT

public:
    static constexpr double minimumDragDistance = 4;

    explicit DeviceShelf(std::weak_ptr<ContentView> content, QWidget* parent = nullptr);

    // Rebuilds the items when what they show changed (volumes, classifications, which are in the
    // route, the language); otherwise the items, and a drag or menu of one of them, stay.
    void refresh(const WindowState& state);

    QScrollArea* itemRow() const { return scroll_; }
    std::vector<DeviceShelfItem*> items() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Press {
        std::string path;
        QPointF start;
        bool dragging = false;
    };
    QPointF inRoot(const QWidget* item, QPointF local) const;
    void openMenu(const std::string& path, QPoint global);

    std::weak_ptr<ContentView> content_;
    ui::TPSectionHeader* header_ = nullptr;
    ui::TPText* hint_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* row_ = nullptr;
    QHBoxLayout* rowLayout_ = nullptr;
    std::vector<std::pair<DeviceShelfItem*, std::string>> items_;
    // What the items are (paths, names, kinds): equal, they are written again in place, so that a
    // menu or a click on one of them lives through the refresh of the free space.
    std::optional<std::string> built_;
    std::optional<std::string> shown_;
    std::optional<Press> press_;
};

}  // namespace tallyport::mainwindow
