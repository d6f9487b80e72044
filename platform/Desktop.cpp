#include "platform/Desktop.h"

#include "platform/Markup.h"
#include "platform/Process.h"

#include <libnotify/notify.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace platform {

bool hasSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
}

std::string escapeNotificationMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

void postNotification(const std::string& title, const std::string& body) {
    if (!hasSessionBus()) return;
    const std::string escaped = escapeMarkup(body, MarkupDialect::xml);
    std::thread([title, escaped] {
        // libnotify keeps one global connection; its set-up is not thread-safe.
        static std::mutex initLock;
        {
            std::lock_guard lock(initLock);
            if (!notify_is_initted() && !notify_init("Tallyport")) return;
        }
        NotifyNotification* n = notify_notification_new(title.c_str(), escaped.c_str(), nullptr);
        if (!n) return;
        notify_notification_show(n, nullptr);
        g_object_unref(G_OBJECT(n));
    }).detach();
}

void playCompletionSound() {
    const char* pathEnv = std::getenv("PATH");
    const std::string path = pathEnv ? pathEnv : "/usr/bin:/bin";
    const std::string sound = "/usr/share/sounds/freedesktop/stereo/complete.oga";
    std::vector<std::string> args;
    std::string player = findExecutable("canberra-gtk-play", path);
    if (!player.empty()) {
        args = {"--id", "complete"};
    } else if (std::filesystem::exists(sound)) {
        player = findExecutable("paplay", path);
        if (player.empty()) player = findExecutable("pw-play", path);
        args = {sound};
    }
    if (player.empty()) return;
    std::thread([player, args] {
        ProcessOptions options;
        options.program = player;
        options.arguments = args;
        options.timeout = std::chrono::seconds(10);
        Process::run(std::move(options));
    }).detach();
}

}  // namespace platform
