#pragma once

#include "Tallyport/mainwindow/content/ContentPart.h"

#include <optional>
#include <string>

namespace tallyport::mainwindow {

// The footer's status line: what it says and in which colour.
class StatusLine : public ContentPart {
public:
    explicit StatusLine(ContentView& view);

    enum class StatusColor { textPrimary, textSecondary, verified, warning, failure };
    std::string footerStatusText();
    StatusColor footerStatusColor();
    // Whether the status line shows what the runner said last (a refusal, or the end of the job
    // whose result is on screen) rather than the idle text about the route.
    bool showsLastJobStatus();
    // While the window prepares after a start that was refused: the refusal and its cause, as the
    // incident column tells them.
    std::optional<std::string> refusedStartText();
    // Why Start (or, with no source of the window's own, "Start queue") cannot be pressed, on
    // every stage, once no job runs or is prepared: none while it can, or while nothing is to
    // start.
    std::optional<std::string> startBlockedText();
    // The application's version, "?" when the build stamped none.
    static std::string appVersion();
};

}  // namespace tallyport::mainwindow
