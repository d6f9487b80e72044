/*
 * Shared building blocks for the settings tabs: labels, sections, text fields that store
 * themselves, and the watch that keeps controls in step with the stores. Typed text waits in a
 * PendingEdit until the typing pauses, then goes to the settings in memory, and a serial queue
 * writes it to disk. In the other direction, a StoreWatch posts a tab's refresh to the main
 * thread, and the show functions set controls with signals blocked. That split keeps a shown value
 * from being stored again as if the user had entered it.
 */
#include "Tallyport/settingswindow/SettingsForm.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/ui/Components.h"
#include "platform/MainExecutor.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTimer>

#include <optional>
#include <utility>

namespace tallyport::settingswindow {

QString catalogueText(std::string_view key) { return QString::fromStdString(L::t(std::string(key))); }

// In button and group titles Qt takes a single "&" as the mark of a shortcut key. Doubling it
// shows the character itself: "R&D" becomes "R&&D" and appears as "R&D".
QString literalTitle(const QString& title) {
    QString doubled = title;
    doubled.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return doubled;
}

std::string homeAbbreviated(const std::string& path) {
    const std::string home = platform::paths::home().string();
    // An empty search text matches at each position, so the loop below would go on inserting "~"
    // without end.
    if (home.empty()) return path;
    std::string result = path;
    // Replaces each occurrence, not just a leading one. With home "/home/ana", "/home/ana/logs"
    // becomes "~/logs". The search resumes one character on, just past the "~" it put in.
    for (std::size_t at = result.find(home); at != std::string::npos; at = result.find(home, at + 1)) {
        result.replace(at, home.size(), "~");
    }
    return result;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Left to itself, QLabel guesses whether text is markup. A path or an error message with angle
    // brackets must appear as written.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* caption(std::string_view key, QWidget* parent) {
    QLabel* label = plainLabel(catalogueText(key), parent);
    label->setObjectName(QString::fromStdString("caption:" + std::string(key)));
    label->setWordWrap(true);
    label->setFont(ui::TP::Font::detail());
    tint(label, ui::TP::textSecondary());
    return label;
}

void tint(QLabel* label, const ui::DynamicColor& color) {
    // A later tint replaces this one; the appearance resolves it again when it changes.
    ui::bindTokenColor(label, QPalette::WindowText, color);
}

// The key is kept as a pointer by the storing function, so it must outlive the field. The field
// starts empty; the tab's refresh fills it.
QLineEdit* storedTextField(const char* name, const char* key, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    // Neither validated nor trimmed: stored as typed, once the typing stops.
    storeWhenTyped(field, [key](const std::string& text) { platform::Settings::shared().setString(key, text); });
    return field;
}

// Hands back the group and, through form, the layout to add rows to; what form pointed at before
// is overwritten. The group owns the layout, and widgets added to it become the group's children.
QGroupBox* section(const QString& title, QWidget* parent, QFormLayout*& form) {
    auto* group = new QGroupBox(literalTitle(title), parent);
    form = new QFormLayout(group);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    return group;
}

namespace {

// The typing of one field not yet stored; a child of the field, so it goes with it and stores
// what waits as it goes.
class PendingEdit : public QObject {
public:
    PendingEdit(QLineEdit* field, std::function<void(const std::string&)> store)
        : QObject(field), store_(std::move(store)) {
        setObjectName(QStringLiteral("pendingEdit"));
        // Each keystroke starts the single-shot timer afresh, so a run of typing leads to one
        // store, after the last key.
        quiet_.setSingleShot(true);
        quiet_.setInterval(quietMs);
        connect(field, &QLineEdit::textEdited, this, [this](const QString& text) {
            pending_ = text.toStdString();
            quiet_.start();
        });
        // Enter or leaving the field stores at once instead of waiting for the timer.
        connect(field, &QLineEdit::editingFinished, this, [this] { commit(); });
        connect(&quiet_, &QTimer::timeout, this, [this] { commit(); });
        if (QCoreApplication::instance()) {
            connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
                // Order matters at quit: the text must first reach the settings in memory, and the
                // blocking write then takes it to disk before the process ends.
                commit();
                writeSettingsNow();
            });
        }
    }
    // This runs while the field is being destroyed, when it is no longer a working QLineEdit.
    // commit therefore uses only the text kept here, and a store function must not touch the field
    // either.
    ~PendingEdit() override { commit(); }
    PendingEdit(const PendingEdit&) = delete;
    PendingEdit& operator=(const PendingEdit&) = delete;

    bool waiting() const { return pending_.has_value(); }

    void commit() {
        quiet_.stop();
        // Nothing waits if the text was already stored, so Enter followed by a loss of focus
        // stores once.
        if (!pending_) return;
        // The text is moved out and cleared before store_ runs, so anything that asks waiting()
        // from within it already sees the edit as done.
        const std::string text = std::move(*pending_);
        pending_.reset();
        {
            // The value is in memory, for every reader, at once; the disk is left to another thread.
            const platform::Settings::DeferWrites deferred;
            store_(text);
        }
        writeSettingsSoon();
    }

private:
    std::function<void(const std::string&)> store_;
    std::optional<std::string> pending_;
    QTimer quiet_;
};

// The thread that writes what the fields stored in memory. Made on first use, never destroyed
// (see MainExecutor::shared): the quit writes what is still waiting instead, whether or not a
// settings window is still open.
platform::SerialQueue& settingsWrites() {
    // The static's initialiser runs once, so the queue and its quit handler are each set up a
    // single time.
    static auto* const queue = [] {
        auto* made = new platform::SerialQueue("settings writes");
        if (QCoreApplication* application = QCoreApplication::instance()) {
            QObject::connect(application, &QCoreApplication::aboutToQuit, application, [made] {
                // sync blocks until the write has run, which also lets writes queued earlier
                // finish first.
                made->sync([] { platform::Settings::shared().writePending(); });
            });
        }
        return made;
    }();
    return *queue;
}

// PendingEdit has no Q_OBJECT macro, so it is found by object name and then checked with
// dynamic_cast. Null means the field does not store itself this way, as with the cloud folder
// field.
PendingEdit* pendingEditOf(QLineEdit* field) {
    return dynamic_cast<PendingEdit*>(field->findChild<QObject*>(QStringLiteral("pendingEdit"), Qt::FindDirectChildrenOnly));
}

}  // namespace

// The field owns the new object. Call it once per field, since pendingEditOf finds only one.
void storeWhenTyped(QLineEdit* field, std::function<void(const std::string& text)> store) {
    new PendingEdit(field, std::move(store));
}

// Returns at once, so typing does not wait for the disk.
void writeSettingsSoon() {
    settingsWrites().async([] { platform::Settings::shared().writePending(); });
}

// Returns only after the write has run, for moments when nothing may be left waiting.
void writeSettingsNow() {
    settingsWrites().sync([] { platform::Settings::shared().writePending(); });
}

// Stores what is still being typed anywhere under parent, for use before the settings are read or
// the widgets go. The values are in memory on return; the disk write follows on the queue.
void storePendingEdits(QWidget* parent) {
    for (QLineEdit* field : parent->findChildren<QLineEdit*>()) {
        if (PendingEdit* edit = pendingEditOf(field)) edit->commit();
    }
}

void showChecked(QCheckBox* box, bool on) {
    const QSignalBlocker blocked(box);
    box->setChecked(on);
}

void showText(QLineEdit* field, const QString& text) {
    // Setting the same text again would still move the cursor to the end, which would disturb
    // someone editing in the middle.
    if (field->text() == text) return;
    // Typing that waits wins over the store: with "Ana" typed but not yet stored, a refresh caused
    // by another setting leaves "Ana" in place.
    if (const PendingEdit* edit = pendingEditOf(field); edit && edit->waiting()) return;
    const QSignalBlocker blocked(field);
    field->setText(text);
}

void showSelection(QComboBox* picker, const QVariant& value) {
    const QSignalBlocker blocked(picker);
    // findData gives -1 for a value no item holds, and that clears the selection. With signals
    // blocked, the stored value is not replaced.
    picker->setCurrentIndex(picker->findData(value));
}

// The settings and job objects are kept by reference and must outlive the watch. Its observers
// hold only a weak pointer to refresh, so the watch alone decides how long it can be called.
StoreWatch::StoreWatch(platform::Settings& settings, JobSettings& job, std::function<void()> refresh)
    : settings_(settings), job_(job), refresh_(std::make_shared<std::function<void()>>(std::move(refresh))) {
    std::weak_ptr<std::function<void()>> weak = refresh_;
    settingsObserver_ = settings_.addChangeObserver([weak](const std::string&) {
        // A settings change may be reported on another thread, while refresh touches widgets, so
        // the call is moved to the main thread.
        platform::MainExecutor::shared().post([weak] {
            // The watch may have been destroyed between the post and this moment. The lock then
            // fails and nothing is called on a tab that is gone.
            if (auto call = weak.lock()) (*call)();
        });
    });
    // Both of these tell on the main thread, from inside the setter a control called: the
    // refresh then runs once the control's handler has returned.
    jobObserver_ = job_.addObserver([weak] {
        platform::MainExecutor::shared().post([weak] {
            if (auto call = weak.lock()) (*call)();
        });
    });
    themeObserver_ = ThemeManager::shared().addObserver([weak](AppTheme) {
        platform::MainExecutor::shared().post([weak] {
            if (auto call = weak.lock()) (*call)();
        });
    });
}

StoreWatch::~StoreWatch() {
    // Ends new notifications. Calls already posted are stopped by the weak pointer, which expires
    // when refresh_ is destroyed after this body.
    settings_.removeChangeObserver(settingsObserver_);
    job_.removeObserver(jobObserver_);
    ThemeManager::shared().removeObserver(themeObserver_);
}

}  // namespace tallyport::settingswindow
