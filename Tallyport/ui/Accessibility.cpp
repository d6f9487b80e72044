/*
 * Records accessibility marks as dynamic properties on widgets and serves them through a custom
 * accessible interface. Marking sets the property and discards a cached interface of another
 * class; Qt's next query then reaches the factory, which wraps marked widgets. That interface
 * holds no copy of the marks, so later ones take effect without replacing it. The name of a
 * combined element is gathered from the widget tree each time it is asked for.
 */
#include "Tallyport/ui/Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QStringList>
#include <QWidget>

namespace tallyport::ui {

namespace {

constexpr const char* kCombined = "tpCombinesChildren";
constexpr const char* kHeading = "tpHeading";
constexpr const char* kHidden = "tpAccessibleHidden";

// A property that was never set gives an invalid variant, which converts to false, so unmarked
// widgets need no default.
bool flag(const QObject* object, const char* name) { return object->property(name).toBool(); }

class MarkedAccessible : public QAccessibleWidget {
public:
    explicit MarkedAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Client) {}

    // Read at each call: a widget may be marked a heading after it was marked combined.
    QAccessible::Role role() const override {
        // Tested first, so a widget with both marks has the heading role while its children stay
        // folded into its name.
        if (flag(widget(), kHeading)) return QAccessible::Heading;
        return flag(widget(), kCombined) ? QAccessible::Grouping : QAccessibleWidget::role();
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && flag(widget(), kCombined)) {
            // A name set explicitly on the widget wins over the joined one.
            if (!widget()->accessibleName().isEmpty()) return widget()->accessibleName();
            return combinedName(widget());
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (flag(widget(), kHidden)) s.invisible = true;
        return s;
    }

    // This, child and indexOfChild have to agree: a count of 0 beside a reachable child would give
    // assistive technology an inconsistent tree.
    int childCount() const override { return combinesOrHides() ? 0 : QAccessibleWidget::childCount(); }
    QAccessibleInterface* child(int index) const override {
        return combinesOrHides() ? nullptr : QAccessibleWidget::child(index);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return combinesOrHides() ? -1 : QAccessibleWidget::indexOfChild(child);
    }

private:
    bool combinesOrHides() const { return flag(widget(), kCombined) || flag(widget(), kHidden); }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    // Null leaves the object to Qt's other factories and its default interface.
    if (!flag(object, kCombined) && !flag(object, kHeading) && !flag(object, kHidden)) return nullptr;
    return new MarkedAccessible(static_cast<QWidget*>(object));
}

void mark(QWidget* widget, const char* name) {
    // The initialiser runs on the first mark alone, and before the query below, so that the query
    // can already reach this factory.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
    widget->setProperty(name, true);
    // Qt makes and keeps a widget's interface as soon as anything about it changes (its name
    // set in a constructor); one made before the mark would never show it.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget)) {
        if (!dynamic_cast<MarkedAccessible*>(made)) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
}

QString ownName(const QWidget* widget) {
    if (!widget->accessibleName().isEmpty()) return widget->accessibleName();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    return {};
}

void collect(const QWidget* widget, QStringList& parts) {
    for (const QObject* child : widget->children()) {
        if (!child->isWidgetType()) continue;
        const auto* w = static_cast<const QWidget*>(child);
        // Skips the whole subtree. isHidden is false for a child that merely waits for its parent
        // to be shown, so a name can be gathered before the window appears.
        if (w->isHidden() || flag(w, kHidden)) continue;
        // A nested combined element gives one part and is not entered again. A label "Disk" beside
        // a combined badge holding "3" and "files" gives the parts "Disk" and "3, files", joined
        // as "Disk, 3, files".
        const QString name = flag(w, kCombined) ? combinedName(w) : ownName(w);
        if (!name.isEmpty()) parts << name;
        if (!flag(w, kCombined)) collect(w, parts);
    }
}

}  // namespace

void markCombined(QWidget* widget) { mark(widget, kCombined); }
void markHeading(QWidget* widget) { mark(widget, kHeading); }
void markHidden(QWidget* widget) { mark(widget, kHidden); }

// Leaves out the widget's own name; the result is empty when nothing inside has one.
QString combinedName(const QWidget* widget) {
    QStringList parts;
    collect(widget, parts);
    return parts.join(QStringLiteral(", "));
}

}  // namespace tallyport::ui
