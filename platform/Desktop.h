#pragma once

#include <string>

namespace platform {

// A desktop notification through the freedesktop notification service. Posted only when a
// session bus address is set; sent from a detached thread so the caller never waits; every
// failure is silent. `body` is plain text: it is escaped for the notification markup here.
void postNotification(const std::string& title, const std::string& body);

// True when the session has a D-Bus address (a notification can be attempted).
bool hasSessionBus();

// "&", "<", ">", "'" and '"' as notification markup entities.
std::string escapeNotificationMarkup(const std::string& text);

// Plays the desktop's "complete" sound through the first sound player found on PATH
// (canberra-gtk-play, paplay, pw-play), started detached; silent when there is none.
void playCompletionSound();

}  // namespace platform
