#pragma once

#include <memory>
#include <string>

namespace platform {

// Desktop notifications through the freedesktop notification service, sent one at a time by a
// serial queue this object owns (made with the first notification), so the caller never waits on
// D-Bus. Posted only when a session bus address is set; every failure is silent. Destroying the
// notifier drops the notifications not yet sent and joins its thread: the wait is for the one
// being sent at most, which the D-Bus call's own time-out bounds. The queue is behind the
// state's mutex.
class DesktopNotifier {
public:
    DesktopNotifier();
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // `body` is plain text: it is escaped for the notification markup here. Never waits.
    void post(const std::string& title, const std::string& body);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// True when the session has a D-Bus address (a notification can be attempted).
bool hasSessionBus();

// The desktop's "complete" sound, played through the first sound player found on the search path
// (canberra-gtk-play, paplay, pw-play); silent when there is none. The player is a child this
// object owns, one at a time (asked for while one plays, no second starts), waited for by a thread
// of its own for at most 10 s. Destroying the object ends a player still running (SIGTERM, then
// SIGKILL after the kill grace), reaps it and joins that thread. `play` is called from one thread.
class CompletionSound {
public:
    // `searchPath`: the ':'-separated folders players are looked up in; "" is this process's PATH.
    explicit CompletionSound(std::string searchPath = "");
    ~CompletionSound();
    CompletionSound(const CompletionSound&) = delete;
    CompletionSound& operator=(const CompletionSound&) = delete;

    void play();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
