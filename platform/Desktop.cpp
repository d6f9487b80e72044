#include "platform/Desktop.h"

#include "platform/Markup.h"
#include "platform/Process.h"
#include "platform/SerialQueue.h"

#include <dlfcn.h>
#include <libnotify/notify.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

bool hasSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
}

namespace {

// libnotify and what it loads in turn (GLib's GIO, gdk-pixbuf and its image libraries) are loaded
// with the first notification, not with every program that could send one: the headless driver
// and the tests map none of them. Each member is typed as the library's own function; all null
// where the library cannot be loaded (no notification is then sent). Loaded once, never unloaded.
struct NotifyCalls {
    decltype(&notify_is_initted) isInitted = nullptr;
    decltype(&notify_init) init = nullptr;
    decltype(&notify_notification_new) notificationNew = nullptr;
    decltype(&notify_notification_show) show = nullptr;
    decltype(&g_object_unref) unref = nullptr;

    bool loaded() const { return isInitted && init && notificationNew && show && unref; }
};

template <typename Function>
void resolve(void* library, const char* name, Function& into) {
    into = reinterpret_cast<Function>(::dlsym(library, name));
}

const NotifyCalls& notifyCalls() {
    static const NotifyCalls calls = [] {
        NotifyCalls found;
        void* library = ::dlopen("libnotify.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) return found;
        resolve(library, "notify_is_initted", found.isInitted);
        resolve(library, "notify_init", found.init);
        resolve(library, "notify_notification_new", found.notificationNew);
        resolve(library, "notify_notification_show", found.show);
        // GObject's, found among the libraries libnotify loaded.
        resolve(library, "g_object_unref", found.unref);
        return found;
    }();
    return calls;
}

// libnotify keeps one global connection; its set-up is not thread-safe.
std::mutex notifyInitLock;

void sendNotification(const std::string& title, const std::string& escapedBody) {
    const NotifyCalls& notify = notifyCalls();
    if (!notify.loaded()) return;
    {
        std::lock_guard lock(notifyInitLock);
        if (!notify.isInitted() && !notify.init("Tallyport")) return;
    }
    NotifyNotification* n = notify.notificationNew(title.c_str(), escapedBody.c_str(), nullptr);
    if (!n) return;
    notify.show(n, nullptr);
    notify.unref(n);
}

}  // namespace

struct DesktopNotifier::State {
    // Set as the notifier goes: the notifications still queued are dropped, not sent.
    std::atomic<bool> stopping = false;
    std::mutex mutex;  // guards `sender`
    std::unique_ptr<SerialQueue> sender;
};

DesktopNotifier::DesktopNotifier() : state_(std::make_unique<State>()) {}

DesktopNotifier::~DesktopNotifier() {
    state_->stopping = true;
    std::unique_ptr<SerialQueue> sender;
    {
        std::lock_guard lock(state_->mutex);
        sender = std::move(state_->sender);
    }
    sender.reset();  // waits for the one being sent at most: the rest find `stopping` set
}

void DesktopNotifier::post(const std::string& title, const std::string& body) {
    if (!hasSessionBus()) return;
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    if (!s.sender) s.sender = std::make_unique<SerialQueue>("desktop notifications");
    s.sender->async([&s, title, escaped = escapeMarkup(body, MarkupDialect::xml)] {
        if (!s.stopping) sendNotification(title, escaped);
    });
}

struct CompletionSound::State {
    std::string searchPath;
    std::mutex mutex;
    bool playing = false;  // set when a player starts, cleared by its waiter once it is reaped
    std::unique_ptr<Process> player;
    std::thread waiter;
};

CompletionSound::CompletionSound(std::string searchPath) : state_(std::make_unique<State>()) {
    state_->searchPath = std::move(searchPath);
}

CompletionSound::~CompletionSound() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->playing) state_->player->terminate();
    }
    if (state_->waiter.joinable()) state_->waiter.join();
}

void CompletionSound::play() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.playing) return;
    // The last player is reaped and its waiter past its last use of the lock: this join is short.
    if (s.waiter.joinable()) s.waiter.join();
    s.player.reset();

    std::string path = s.searchPath;
    if (path.empty()) {
        const char* pathEnv = std::getenv("PATH");
        path = pathEnv ? pathEnv : "/usr/bin:/bin";
    }
    const std::string sound = "/usr/share/sounds/freedesktop/stereo/complete.oga";
    std::vector<std::string> args;
    std::string program = findExecutable("canberra-gtk-play", path);
    if (!program.empty()) {
        args = {"--id", "complete"};
    } else if (std::filesystem::exists(sound)) {
        program = findExecutable("paplay", path);
        if (program.empty()) program = findExecutable("pw-play", path);
        args = {sound};
    }
    if (program.empty()) return;

    ProcessOptions options;
    options.program = program;
    options.arguments = args;
    options.timeout = std::chrono::seconds(10);
    auto player = std::make_unique<Process>(std::move(options));
    if (!player->start()) return;
    s.player = std::move(player);
    s.playing = true;
    s.waiter = std::thread([&s, player = s.player.get()] {
        // A sound that could not be played is only a sound: the notice itself was shown.
        (void)player->wait();
        std::lock_guard done(s.mutex);
        s.playing = false;
    });
}

}  // namespace platform
