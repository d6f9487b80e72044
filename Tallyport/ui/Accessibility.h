#pragma once

#include <QString>

class QWidget;

namespace tallyport::ui {

// How a widget shows itself to assistive technology, beyond what Qt gives it:
// - combined: one element whose name joins the names of its children, with no children of its
//   own (cards, rows, badges);
// - heading: its role is a heading (section headers, the stage title row);
// - hidden: not shown at all (a capacity bar, whose figures are spoken elsewhere).
// The marks are dynamic properties read by one accessibility factory, installed on first use.
void markCombined(QWidget* widget);
void markHeading(QWidget* widget);
void markHidden(QWidget* widget);

// The spoken summary of a combined element: the non-empty names of the visible widgets inside
// it, in the order of the widget tree, joined with ", ". Hidden ones and nested combined
// elements' own children are not repeated.
QString combinedName(const QWidget* widget);

}  // namespace tallyport::ui
