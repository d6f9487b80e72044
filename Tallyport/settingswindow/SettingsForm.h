#pragma once
// What the settings tabs share: catalogue texts, captions, tinted labels, sections, filling a
// control without firing its change handler, and the watch that refreshes a tab when a store
// changes.

#include "Tallyport/ui/DesignSystem.h"
#include "platform/Settings.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QVariant;
class QWidget;

namespace tallyport {
class JobSettings;
class LanguageStore;
}

namespace tallyport::settingswindow {

QString catalogueText(std::string_view key);
// Qt takes a single "&" in a title for a shortcut marker and hides it.
QString literalTitle(const QString& title);
// `path` with every occurrence of the home folder written "~".
std::string homeAbbreviated(const std::string& path);

// A label showing text as it is (data such as names and paths never renders as markup).
QLabel* plainLabel(const QString& text, QWidget* parent);
// The caption under a setting: the catalogue text of `key`, wrapped onto as many lines as it
// needs, in the detail style and the secondary text colour.
QLabel* caption(std::string_view key, QWidget* parent);
// Keeps `label`'s text in `color`, resolved again whenever the appearance changes.
void tint(QLabel* label, const ui::DynamicColor& color);
// A text field named `name` whose text is stored under `key` as typed (neither validated nor
// trimmed) once the typing stops.
QLineEdit* storedTextField(const char* name, const char* key, QWidget* parent);
// A section of a tab: a group with an optional title holding one form.
QGroupBox* section(const QString& title, QWidget* parent, QFormLayout*& form);

// Stores what is typed into `field` once the typing stops, not at every keystroke: when editing
// finishes (Return, or the focus leaving the field or its window), after `quietMs` without a
// keystroke, when the field goes away (its window closed, the tabs built anew for another
// language) and when the application quits. `store` is called on the main thread with the whole
// text, under platform::Settings::DeferWrites: the settings it changes are read from memory at
// once, and written to their file by writeSettingsSoon, off the main thread, which never waits on
// the disk for them; the quit waits for that write.
constexpr int quietMs = 500;
void storeWhenTyped(QLineEdit* field, std::function<void(const std::string& text)> store);
// Stores at once the text of every field under `parent` that waits for its pause.
void storePendingEdits(QWidget* parent);
// Writes the settings changed in memory and not yet written, on a thread of their own.
void writeSettingsSoon();
// Writes them now and waits until they are written (the quit; tests).
void writeSettingsNow();

// Setting a control from a store must not run its change handler, or showing the window would
// write settings. A line edit is left alone when it already holds the text, so that the cursor
// of the field being typed in stays where it is, and while it holds typing not yet stored, which
// a refresh would otherwise replace with the older stored text.
void showChecked(QCheckBox* box, bool on);
void showText(QLineEdit* field, const QString& text);
// Selects the item holding `value`, or none when no item does.
void showSelection(QComboBox* picker, const QVariant& value);

// Calls `refresh` on the main thread after every change of the settings store, the job settings
// or the appearance, until destroyed. A store may be changed from any thread, so its changes are
// posted; one that arrives after the watch is gone is dropped.
class StoreWatch {
public:
    StoreWatch(platform::Settings& settings, JobSettings& job, std::function<void()> refresh);
    ~StoreWatch();
    StoreWatch(const StoreWatch&) = delete;
    StoreWatch& operator=(const StoreWatch&) = delete;

private:
    platform::Settings& settings_;
    JobSettings& job_;
    std::shared_ptr<std::function<void()>> refresh_;
    platform::Settings::ChangeObserverId settingsObserver_ = 0;
    std::uint64_t jobObserver_ = 0;
    std::uint64_t themeObserver_ = 0;
};

}  // namespace tallyport::settingswindow
