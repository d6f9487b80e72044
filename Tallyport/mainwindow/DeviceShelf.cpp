/*
 * Shows the known volumes as a row of items and lets the user make one a source or a destination
 * by dragging, from a context menu or through an accessibility action. DeviceShelf::refresh turns
 * the window state into two texts, compares them with the last ones and then does nothing, updates
 * the items in place or builds the row anew. The items do not handle the pointer themselves: the
 * shelf filters their events, finds the item's path and keeps the current press from button down
 * to release. During a drag it writes path and position into the window state. The content is held
 * weakly, and locked for each use.
 */
#include "Tallyport/mainwindow/DeviceShelf.h"

#include "Tallyport/core/ByteCountText.h"
#include "Tallyport/core/FormatControls.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/DeviceArt.h"
#include "Tallyport/ui/Accessibility.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/QtString.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMetaObject>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tallyport::mainwindow {

namespace {

using ui::qt;

// The item speaks as one element and lists its two roles as actions, so that a volume can be
// given a role without a pointer.
class DeviceShelfItemAccessible : public QAccessibleWidget {
public:
    explicit DeviceShelfItemAccessible(DeviceShelfItem* item) : QAccessibleWidget(item, QAccessible::Grouping) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return ui::combinedName(widget());
        return QAccessibleWidget::text(t);
    }
    // These three must agree. Zero children, no child and no index keep the art and the labels
    // inside the item from appearing as elements of their own.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    // The translated texts also serve as identifiers: doAction looks them up again and compares.
    // Both sides have to use the same keys, or an action would be listed and do nothing.
    QStringList actionNames() const override {
        return {qt(L::t("shelf.useAsSource")), qt(L::t("shelf.useAsDestination"))};
    }
    void doAction(const QString& name) override {
        // The cast holds because the factory below creates this interface for a DeviceShelfItem
        // only.
        const auto& actions = static_cast<DeviceShelfItem*>(widget())->actions();
        // refresh gives no actions to a volume that is not available, so the callback can be empty
        // and is tested before the call.
        if (name == qt(L::t("shelf.useAsSource")) && actions.useAsSource) actions.useAsSource();
        if (name == qt(L::t("shelf.useAsDestination")) && actions.useAsDestination) actions.useAsDestination();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// Qt asks the installed factories in turn for an object's interface. Null for other objects lets
// it go on to the next one, and the interface returned here belongs to Qt from then on.
QAccessibleInterface* shelfItemFactory(const QString&, QObject* object) {
    if (auto* item = qobject_cast<DeviceShelfItem*>(object)) {
        return new DeviceShelfItemAccessible(item);
    }
    return nullptr;
}

void installShelfItemFactory() {
    // The initialiser of a local static runs once, when the first item is made. Later items pass
    // over it.
    static const bool installed = [] {
        QAccessible::installFactory(shelfItemFactory);
        return true;
    }();
    (void)installed;
}

QFont semibold(QFont font) {
    font.setWeight(QFont::DemiBold);
    return font;
}

// A volume without a media class counts as an external device, for which DeviceArt has no special
// case and draws its unknown device.
DeviceKind kindOf(const std::optional<MediaClass>& media) {
    return media ? media->kind : DeviceKind::externalDevice;
}

// Climbs from the widget's parent to the ancestor named "root", or takes the window if there is
// none. Either one contains the widget, as mapTo in inRoot requires.
QWidget* rootOf(const QWidget* widget) {
    for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        if (w->objectName() == QLatin1String("root")) return w;
    }
    return widget->window();
}

}  // namespace

DeviceShelfItem::DeviceShelfItem(const std::string& name, std::optional<MediaClass> media,
                                 std::optional<std::int64_t> freeBytes, bool online, QWidget* parent)
    : QWidget(parent), name_(qt(shownName(name))) {
    installShelfItemFactory();
    setObjectName(QStringLiteral("shelfItem"));
    setFixedWidth(itemWidth);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Whether the art is grey is settled here for good, since DeviceArt offers no way to change
    // it. An item whose volume comes or goes therefore has to be made anew, which refresh sees to.
    auto* art = new DeviceArt(kindOf(media), artSize, !online, this);
    art->setObjectName(QStringLiteral("shelfItemArt"));
    row->addWidget(art, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // What the art and the gap leave for the text. The 8 is the row's spacing set above, and the
    // two have to change together.
    const int textWidth = itemWidth - int(artSize) - 8;
    const QFont nameFont = semibold(ui::TP::Font::label());
    // Elided here, in the middle, so that both ends of a long name stay readable on one line.
    auto* nameText = new ui::TPText(QFontMetrics(nameFont).elidedText(name_, Qt::ElideMiddle, textWidth), nameFont,
                                    ui::TP::textPrimary(), this);
    nameText->setObjectName(QStringLiteral("shelfItemName"));
    auto* kind = new ui::TPText(QString(), ui::TP::Font::detail(), ui::TP::textSecondary(), this);
    kind->setObjectName(QStringLiteral("shelfItemKind"));
    auto* spaceText = new ui::TPText(QString(), ui::TP::Font::detail(), ui::TP::textTertiary(), this);
    spaceText->setObjectName(QStringLiteral("shelfItemSpace"));
    for (ui::TPText* line : {nameText, kind, spaceText}) {
        line->setMaximumWidth(textWidth);
        column->addWidget(line);
    }
    row->addLayout(column, 1);
    // Has to follow the creation of the labels, which setTexts finds by their object names.
    setTexts(std::move(media), freeBytes, online);
    // The whole rectangle answers the pointer, not only what is drawn.
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Fills in kind and space and colours the three labels; the name's text and the art stay as built.
// Not answering outranks online: such a volume reads as unavailable even if online is true. An
// online volume of unknown free space shows a dash.
void DeviceShelfItem::setTexts(std::optional<MediaClass> media, std::optional<std::int64_t> freeBytes, bool online,
                               bool answering) {
    answering_ = answering;
    findChild<ui::TPText*>(QStringLiteral("shelfItemKind"))->setText(qt(L::t(labelKey(kindOf(media)))));
    QString space;
    if (!answering) {
        space = qt(L::t("shelf.unavailable"));
    } else if (online) {
        space = qt(formatText(L::t("prep.freeShort"), {freeBytes ? byteCountText(*freeBytes) : std::string("—")}));
    } else {
        space = qt(L::t("badge.offline"));
    }
    auto* spaceText = findChild<ui::TPText*>(QStringLiteral("shelfItemSpace"));
    spaceText->setText(space);
    // A volume that cannot be used reads as such in either appearance: its art alone, greyed, is
    // too close to a dark device's on a dark shelf.
    const bool usable = answering && online;
    findChild<ui::TPText*>(QStringLiteral("shelfItemName"))->setColor(usable ? ui::TP::textPrimary() : ui::TP::textTertiary());
    findChild<ui::TPText*>(QStringLiteral("shelfItemKind"))->setColor(usable ? ui::TP::textSecondary() : ui::TP::textTertiary());
    spaceText->setColor(usable ? ui::TP::textTertiary() : ui::TP::warning());
}

// Fades the whole item, as refresh asks for a volume that is already in the route. This is
// separate from the dimmed art of an offline device, and both can apply at once.
void DeviceShelfItem::setDimmed(bool dimmed) {
    dimmed_ = dimmed;
    if (!dimmed) {
        // The widget owns its effect and deletes the old one here, as it also does when another is
        // set. Effects therefore never pile up.
        setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(dimmedOpacity);
    setGraphicsEffect(effect);
}

QString DeviceShelfItem::kindText() const { return findChild<ui::TPText*>(QStringLiteral("shelfItemKind"))->text(); }
QString DeviceShelfItem::spaceText() const { return findChild<ui::TPText*>(QStringLiteral("shelfItemSpace"))->text(); }

DeviceShelf::DeviceShelf(std::weak_ptr<ContentView> content, QWidget* parent)
    : QWidget(parent), content_(std::move(content)) {
    setObjectName(QStringLiteral("deviceShelfView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* headerRow = new QHBoxLayout();
    headerRow->setSpacing(12);
    // Header and hint start out empty; refresh fills them in, so that they follow the language.
    header_ = new ui::TPSectionHeader(QString(), nullptr, this);
    header_->setObjectName(QStringLiteral("shelfHeader"));
    header_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    hint_ = new ui::TPText(QString(), ui::TP::Font::detail(), ui::TP::textTertiary(), this);
    hint_->setObjectName(QStringLiteral("shelfHint"));
    headerRow->addWidget(header_, 0, Qt::AlignVCenter);
    headerRow->addWidget(hint_, 0, Qt::AlignVCenter);
    headerRow->addStretch(1);
    column->addLayout(headerRow);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("shelfItems"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row is widened to the viewport when there are few items and keeps its minimum width when
    // there are many, which is when scrolling starts.
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    row_ = new QWidget(scroll_);
    row_->setObjectName(QStringLiteral("shelfItemRow"));
    rowLayout_ = new QHBoxLayout(row_);
    rowLayout_->setContentsMargins(0, 4, 0, 4);
    rowLayout_->setSpacing(16);
    // The stretch stays last and pushes the items to the left. refresh inserts by index, in front
    // of it.
    rowLayout_->addStretch(1);
    // setWidget turns on the row's background filling, so switching it off has to come after this
    // call.
    scroll_->setWidget(row_);
    // The shelf's own panel shows through: the scroll area would fill it with the palette's colour,
    // which does not follow the appearance.
    row_->setAutoFillBackground(false);
    // As tall as an item and its padding, with room for the scroll bar below.
    const int itemHeight = std::max(int(std::ceil(DeviceShelfItem::artSize * 0.78)), 3 * QFontMetrics(ui::TP::Font::label()).height());
    // The 8 is the row's margin of 4 above and below. The scroll bar's height is always included,
    // so the shelf does not change its height when the bar appears.
    scroll_->setFixedHeight(itemHeight + 8 + scroll_->horizontalScrollBar()->sizeHint().height());
    column->addWidget(scroll_);
}

std::vector<DeviceShelfItem*> DeviceShelf::items() const {
    std::vector<DeviceShelfItem*> list;
    // In the order of the volumes. The pointers last only until a refresh builds the row anew.
    for (const auto& [item, path] : items_) list.push_back(item);
    return list;
}

void DeviceShelf::refresh(const WindowState& state) {
    header_->setTitle(qt(L::t("shelf.title")));
    hint_->setText(qt(L::t("shelf.hint")));

    // Tells whether the volume itself is a source or a destination. Paths are compared as whole
    // texts, so a folder on the volume does not count.
    auto used = [&](const std::string& path) {
        return std::find(state.sourcePaths.begin(), state.sourcePaths.end(), path) != state.sourcePaths.end() ||
               std::find(state.destinationPaths.begin(), state.destinationPaths.end(), path) !=
                   state.destinationPaths.end();
    };
    // What the items are, and what they show, each as one text: equal texts need no new items,
    // and no change at all.
    std::string built;
    // Begins with a translated text, so that a change of its wording redraws the items although no
    // volume has changed.
    std::string shown = L::t("prep.freeShort");
    for (const VolumeInfo& volume : state.volumes) {
        const auto media = state.mediaByPath.find(volume.path);
        // Holds what an item can only take on when it is made: path, name, kind and availability.
        // The zero characters keep neighbouring fields apart, since "a" and "bc" would otherwise
        // read the same as "ab" and "c".
        built += '\0' + volume.path + '\0' + volume.name + '\0' +
                 (media != state.mediaByPath.end() ? std::string(rawValue(media->second.kind)) : "?") +
                 (volume.available ? "" : "\3");
        // Free space and use can change on an existing item, so they go into this text only. If
        // free space falls from 100 to 90 bytes, shown differs while built stays equal, and the
        // items are updated in place.
        shown += '\0' + (volume.freeBytes ? std::to_string(*volume.freeBytes) : "-") +
                 (used(volume.path) ? "\1" : "\2");
    }
    // With built included, equal shown texts also mean equal items, and one comparison is enough
    // to leave early.
    shown += built;
    if (press_ && !(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
        // The release went elsewhere (an alert opened over the window in the middle of a drag):
        // nothing is dropped, and the drag's state is cleared once this redraw is over.
        const bool dragging = press_->dragging;
        press_.reset();
        if (dragging) {
            // The queued call runs from the event loop, so the state is not updated from inside
            // its own redraw. Passing the shelf as context drops the call if the shelf is
            // destroyed first.
            QMetaObject::invokeMethod(
                this,
                [weak = content_] {
                    if (auto content = weak.lock()) content->update([](WindowState& s) { s.draggingDiskPath.reset(); });
                },
                Qt::QueuedConnection);
        }
    }
    // Never under a pressed item: it holds the pointer until the release, which redraws anyway.
    if (shown_ == shown || press_) return;
    // Stored only once the early return is passed. A refresh skipped during a press leaves the old
    // text in place, so the next one still sees the difference and catches up.
    shown_ = std::move(shown);
    // Equal texts mean the same volumes in the same order, so item i belongs to volume i. The size
    // check protects the indexing below.
    if (built_ == built && items_.size() == state.volumes.size()) {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const VolumeInfo& volume = state.volumes[i];
            const auto media = state.mediaByPath.find(volume.path);
            DeviceShelfItem* item = items_[i].first;
            item->setTexts(media != state.mediaByPath.end() ? std::optional<MediaClass>(media->second) : std::nullopt,
                           volume.freeBytes, volume.available, volume.available);
            // setDimmed(true) creates a new effect on each call, so it is called only when the
            // value changes.
            if (item->isDimmed() != used(volume.path)) item->setDimmed(used(volume.path));
        }
        return;
    }
    built_ = std::move(built);

    for (auto& [item, path] : items_) {
        // Deletion waits for the event loop, so the old item is taken out of the layout and hidden
        // now. Otherwise it would stay visible beside its replacement for a while.
        rowLayout_->removeWidget(item);
        item->hide();
        // Later: the item may be the one whose event is being handled.
        item->deleteLater();
    }
    // From here on the filter no longer finds the old items, and late events for them are passed
    // on without touching the shelf.
    items_.clear();
    int index = 0;
    for (const VolumeInfo& volume : state.volumes) {
        const auto media = state.mediaByPath.find(volume.path);
        auto* item = new DeviceShelfItem(
            volume.name, media != state.mediaByPath.end() ? std::optional<MediaClass>(media->second) : std::nullopt,
            volume.freeBytes, volume.available, row_);
        // The constructor has no parameter for answering, so a second call marks the item. That
        // changes its text to unavailable and makes the filter refuse its gestures.
        if (!volume.available) item->setTexts(media != state.mediaByPath.end() ? std::optional<MediaClass>(media->second) : std::nullopt,
                                              volume.freeBytes, false, false);
        item->setDimmed(used(volume.path));
        std::weak_ptr<ContentView> weak = content_;
        // Copied for the callbacks, which run long after this reference into the state has ended.
        const std::string path = volume.path;
        // Without this condition an accessibility action could add a volume that the pointer is
        // not allowed to add.
        if (volume.available) {
            item->setActions({[weak, path] {
                                  if (auto content = weak.lock()) content->addSource(path);
                              },
                              [weak, path] {
                                  if (auto content = weak.lock()) content->addDestination(path);
                              }});
        }
        item->installEventFilter(this);
        rowLayout_->insertWidget(index++, item, 0, Qt::AlignVCenter);
        items_.emplace_back(item, volume.path);
    }
}

// Converts to the coordinates in which the state keeps the drag point and the frames of the drop
// zones. Only the item's origin goes through whole numbers; the fraction of the pointer position
// is added afterwards and kept.
QPointF DeviceShelf::inRoot(const QWidget* item, QPointF local) const {
    const QWidget* root = rootOf(item);
    return QPointF(item->mapTo(root, QPoint(0, 0))) + local;
}

void DeviceShelf::openMenu(const std::string& path, QPoint global) {
    // Owned by the shelf, not the item: an item made anew while the menu is open does not take
    // the menu with it. Its actions hold the path, not the item.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("shelfMenu"));
    // Each opening makes a new menu, which deletes itself on closing. Without this they would
    // collect under the shelf until it is destroyed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* source = menu->addAction(qt(L::t("shelf.useAsSource")));
    source->setObjectName(QStringLiteral("shelf.useAsSource"));
    QAction* destination = menu->addAction(qt(L::t("shelf.useAsDestination")));
    destination->setObjectName(QStringLiteral("shelf.useAsDestination"));
    std::weak_ptr<ContentView> weak = content_;
    // The menu is the connection's context, so the connection ends with it. Path and weak pointer
    // are copies, and a choice made after the content is gone does nothing.
    connect(source, &QAction::triggered, menu, [weak, path] {
        if (auto content = weak.lock()) content->addSource(path);
    });
    connect(destination, &QAction::triggered, menu, [weak, path] {
        if (auto content = weak.lock()) content->addDestination(path);
    });
    // Not exec(): the window goes on drawing, and the menu's actions can be triggered directly.
    menu->popup(global);
}

// Returning true ends the event here, while false lets the item handle it as usual.
bool DeviceShelf::eventFilter(QObject* watched, QEvent* event) {
    auto found = std::find_if(items_.begin(), items_.end(), [&](const auto& entry) { return entry.first == watched; });
    if (found == items_.end()) return QWidget::eventFilter(watched, event);
    DeviceShelfItem* item = found->first;
    // A copy, because the calls below can lead to a refresh that clears items_ and with it the
    // entry found.
    const std::string path = found->second;
    // Adding it to the route would have the window wait on it.
    if (!item->isAnswering()) {
        const QEvent::Type type = event->type();
        // Only the pointer gestures are swallowed. Painting, layout and other events still have to
        // reach an unavailable item.
        const bool gesture = type == QEvent::ContextMenu || type == QEvent::MouseButtonPress ||
                             type == QEvent::MouseMove || type == QEvent::MouseButtonRelease;
        return gesture || QWidget::eventFilter(watched, event);
    }

    switch (event->type()) {
    case QEvent::ContextMenu: {
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        openMenu(path, menuEvent->globalPos());
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Other buttons pass through; the right one comes back as a ContextMenu event.
        if (mouse->button() != Qt::LeftButton) return false;
        // The start is kept in root coordinates, which stay comparable if the row scrolls under
        // the pointer. Qt sends the moves and the release to the widget that was pressed, even
        // outside its bounds, so this item sees the whole drag.
        press_ = Press{path, inRoot(item, mouse->position()), false};
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A move counts only with the left button down and for the volume that was pressed.
        if (!press_ || press_->path != path || !(mouse->buttons() & Qt::LeftButton)) return false;
        const QPointF point = inRoot(item, mouse->position());
        if (!press_->dragging) {
            const QPointF moved = point - press_->start;
            // Measures the straight distance: 3 across and 4 down count as 5. The test is skipped
            // once dragging is set, so moving back near the start does not turn the drag into a
            // click.
            if (std::hypot(moved.x(), moved.y()) < minimumDragDistance) return true;
            press_->dragging = true;
        }
        if (auto content = content_.lock()) {
            // The update can bring a refresh with it, but press_ is set, so that refresh leaves
            // the items alone and the pressed one survives.
            content->update([&](WindowState& state) {
                state.draggingDiskPath = path;
                state.dragPoint = {point.x(), point.y()};
            });
        }
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !press_ || press_->path != path) return false;
        const bool dragging = press_->dragging;
        // Cleared before the content is called, since refresh does nothing while a press is held
        // and the new source or destination would not show. The dragging flag is read first for
        // that reason.
        press_.reset();
        // A press without a drag changes nothing in the route.
        if (!dragging) return true;
        // Worked out while the item is still in place, because the calls below may replace it.
        const QPointF point = inRoot(item, mouse->position());
        const Point end{point.x(), point.y()};
        if (auto content = content_.lock()) {
            // Where the two zones overlap, the volume becomes a source.
            if (content->state().sourcesFrame.contains(end)) {
                content->addSource(path);
            } else if (content->state().destFrame.contains(end)) {
                content->addDestination(path);
            }
            // Runs after a drop outside both zones too, so the dragged path never outlives the
            // release.
            content->update([](WindowState& state) { state.draggingDiskPath.reset(); });
        }
        return true;
    }
    default: return QWidget::eventFilter(watched, event);
    }
}

}  // namespace tallyport::mainwindow
