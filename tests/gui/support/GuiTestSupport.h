#pragma once
// What every window test shares: finding widgets by their objectName and controls by the
// catalogue key of their label, screenshots under the build tree, pixels, waiting for the event
// loop, a forced appearance, and a private session bus with a fake desktop portal.

#include "Tallyport/engine/copy/FanOutIO.h"
#include "Tallyport/localisation/AppTheme.h"
#include "Tallyport/records/SystemLog.h"
#include "platform/Workspace.h"
#include "tests/support/Gate.h"

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace guitest {

// The widget named `name` below `root`; a failure of the test when there is none.
QWidget* named(const QWidget* root, const char* name);
template <class T>
T* named(const QWidget* root, const char* name) {
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    if (!found) ADD_FAILURE() << "no " << name;
    return found;
}
// The control whose label shows the catalogue text of `key` in the current language.
QWidget* labelledBy(const QWidget* root, std::string_view key);

// The widget as drawn now, at pixel ratio 1.
QImage render(QWidget* widget);
// Saves the drawing under <build>/artifacts/<area>/<name>.png and returns the path.
std::string saveScreenshot(QWidget* widget, const std::string& area, const std::string& name);

// `top` drawn over the opaque `base`.
QColor over(const QColor& top, const QColor& base);
// Each channel within `tolerance` (antialiasing, rounding).
bool nearColour(const QColor& a, const QColor& b, int tolerance = 4);
std::string colourText(const QColor& colour);

// Runs the event loop until `done`; false when `deadline` passed first (only a broken test). The
// deadline leaves room for a real job under ASan on a busy two-processor machine, where ctest runs
// more tests than processors.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(60));
// Runs every event already queued, and those they queue, once.
void settle();
// Waits until every request made of the desktop has been answered on the window's thread (the
// "not opened" alert shown where one fails); false when one is still out after `deadline`.
bool desktopAnswered(std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Forces the appearance for the object's life, then goes back to the system's.
class ForcedTheme {
public:
    explicit ForcedTheme(tallyport::AppTheme theme);
    ~ForcedTheme();
};

// A session bus of the test's own (dbus-daemon --session), stopped with the object.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    // Empty when the daemon started; else why it did not.
    const std::string& failure() const { return failure_; }
    const QString& address() const { return address_; }

    // Starts the fake portal on this bus with its answers ("none" for a key it does not know);
    // returns once it owns its name. Empty on success, else why not.
    std::string startPortal(const std::string& colorScheme, const std::string& animations);
    // Makes the fake portal change a setting and emit SettingChanged.
    std::string changePortalSetting(const std::string& space, const std::string& key, const std::string& value);

private:
    std::unique_ptr<QProcess> daemon_;
    std::unique_ptr<QProcess> portal_;
    QString address_;
    std::string failure_;
};

// Holds a job at its first read until released, so that it is certainly running meanwhile; given
// a file's name, at the first read of that file (the job is then stopped mid-job there). `io` adds
// the hold to `base`, a fault a test injects.
class ReadHold {
public:
    ReadHold() = default;
    explicit ReadHold(std::string fileName) : fileName_(std::move(fileName)) {}
    tallyport::FanOutIO io(tallyport::FanOutIO base = tallyport::FanOutIO::system()) {
        auto read = base.read;
        base.read = [this, read](int fd, std::span<std::uint8_t> buffer, const std::string& path) {
            if (fileName_.empty() || path.ends_with("/" + fileName_)) gate_.pass();
            return read(fd, buffer, path);
        };
        return base;
    }
    bool reached() const { return gate_.reached(); }
    void release() { gate_.open(); }
    ~ReadHold() { release(); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

private:
    std::string fileName_;
    testsupport::Gate gate_;
};

// A system log that keeps nothing, for structured logs made by a test.
class SilentSink : public tallyport::SystemLogSink {
public:
    void write(tallyport::SystemLogType, const std::string&, const std::string&, const std::string&) override {}
};

// A desktop that opens nothing and keeps each request as "url …", "path …", "folder …" or "reveal …".
// The window asks it on a thread of its own: read `calls` and set `answers` once desktopAnswered().
class RecordingWorkspace : public platform::Workspace {
public:
    std::vector<std::string> calls;
    std::atomic<bool> answers = true;  // false: as a desktop with no opener, every call fails
    bool openURL(const std::string& url) override { return record("url " + url); }
    bool openPath(const std::filesystem::path& path) override { return record("path " + path.string()); }
    bool openFolder(const std::filesystem::path& folder) override { return record("folder " + folder.string()); }
    bool revealFile(const std::filesystem::path& file) override { return record("reveal " + file.string()); }

private:
    bool record(std::string call) {
        std::lock_guard lock(mutex_);
        calls.push_back(std::move(call));
        return answers;
    }
    std::mutex mutex_;
};

}  // namespace guitest
