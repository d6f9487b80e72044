#pragma once
// What the update windows' tests share: a user who answers each update alert as it comes on
// screen, and a structured log in a folder of the test.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "KIVOCommercialCore/ReleaseManifest.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/records/SystemLog.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace guitest {

// An alert as the user saw it.
struct SeenAlert {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;  // by index; the first is the default
    bool plainText = false;            // title and text shown as written, never as markup
    int defaultButton = -1;
    bool firstIsRightmost = false;
    QDialog* dialog = nullptr;  // only while onAlert runs
};

// Reads each update alert when it comes on screen and answers it with the next of `answers`:
// a button's index, or `escape` / `enter` for the keys. Answers come as a queued event, as a
// click would, after the alert is fully shown.
class ScriptedUser : public QObject {
public:
    static constexpr int escape = -1;
    static constexpr int enter = -2;

    explicit ScriptedUser(std::deque<int> answers = {}) : answers_(std::move(answers)) { qApp->installEventFilter(this); }
    ~ScriptedUser() override { qApp->removeEventFilter(this); }

    void answer(int choice) { answers_.push_back(choice); }
    // Called as each alert is seen, before it is answered.
    std::function<void(const SeenAlert&)> onAlert;

    std::vector<SeenAlert> seen;
    int progressShown = 0;  // how often the update's progress window came on screen

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        if (watched->objectName() == QLatin1String("updateProgress")) ++progressShown;
        if (watched->objectName() != QLatin1String("updateAlert")) return false;
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (!dialog) return false;
        SeenAlert alert;
        auto* title = dialog->findChild<QLabel*>(QStringLiteral("alertTitle"));
        auto* text = dialog->findChild<QLabel*>(QStringLiteral("alertText"));
        alert.title = title ? title->text().toStdString() : "";
        alert.text = text ? text->text().toStdString() : "";
        alert.plainText = title && text && title->textFormat() == Qt::PlainText && text->textFormat() == Qt::PlainText;
        for (int index = 0;; ++index) {
            auto* button = dialog->findChild<QPushButton*>(QStringLiteral("alertButton%1").arg(index));
            if (!button) break;
            alert.buttons.push_back(button->text().toStdString());
            if (button->isDefault()) alert.defaultButton = index;
        }
        if (alert.buttons.size() > 1) {
            auto* first = dialog->findChild<QPushButton*>(QStringLiteral("alertButton0"));
            auto* second = dialog->findChild<QPushButton*>(QStringLiteral("alertButton1"));
            alert.firstIsRightmost = first->geometry().x() > second->geometry().x();
        } else {
            alert.firstIsRightmost = true;
        }
        alert.dialog = dialog;
        if (onAlert) onAlert(alert);
        alert.dialog = nullptr;
        seen.push_back(alert);
        const int choice = answers_.empty() ? 0 : answers_.front();
        if (!answers_.empty()) answers_.pop_front();
        QPointer<QDialog> target(dialog);
        QMetaObject::invokeMethod(
            this,
            [target, choice] {
                if (!target) return;
                if (choice == escape) {
                    QTest::keyClick(target, Qt::Key_Escape);
                } else if (choice == enter) {
                    QTest::keyClick(target, Qt::Key_Return);
                } else if (auto* button = target->findChild<QPushButton*>(QStringLiteral("alertButton%1").arg(choice))) {
                    button->click();
                }
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    std::deque<int> answers_;
};

// A structured log in its own folder; its text once flushed.
class FolderLog {
public:
    FolderLog()
        : log(tallyport::StructuredLog::Config{folder.path(), "t.jsonl", 5 << 20, 5, 14}, "5e55104a", {},
              std::make_shared<SilentSink>()) {}
    std::string text() {
        log.flush();
        return std::filesystem::exists(log.currentFile()) ? testsupport::readFile(log.currentFile()) : std::string();
    }
    testsupport::TempDir folder;
    tallyport::StructuredLog log;
};

// A release of `version` as a verified manifest would carry it.
inline kivo::ReleaseManifest release(const std::string& version, bool mandatory = false) {
    kivo::ReleaseManifest manifest;
    manifest.productID = "kivo-tallyport";
    manifest.platform = "linux";
    manifest.channel = "stable";
    manifest.version = version;
    manifest.sequence = 7;
    manifest.mandatory = mandatory;
    manifest.artifact.kind = "deb";
    manifest.artifact.url = "https://downloads.example.invalid/Tallyport-" + version + ".deb";
    manifest.artifact.size = 1000;
    manifest.artifact.sha256 = std::string(64, 'a');
    return manifest;
}

}  // namespace guitest
