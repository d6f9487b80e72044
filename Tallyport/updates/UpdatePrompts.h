#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tallyport {

// One modal alert of the update road, texts already looked up and formatted.
struct UpdateAlert {
    enum class Style { informational, warning };
    Style style = Style::informational;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    // The button Return presses: the first unless the first is destructive.
    std::size_t defaultButton = 0;

    bool operator==(const UpdateAlert&) const = default;
};

// What the update road shows the user: modal alerts and the small progress window. The window
// side implements it on the main thread; tests record the calls. The road may call it from its
// own thread, so an implementation carries each call to where its windows live and, for
// runAlert, waits there for the answer.
class UpdatePrompts {
public:
    virtual ~UpdatePrompts() = default;

    // Shows the alert until the user answers; the index of the button chosen (-1 for none).
    virtual int runAlert(const UpdateAlert& alert) = 0;
    // The progress window of an update to `version`, in front. Its Cancel button, Quit and the
    // closing of the application's last window ask `stop`, which answers whether the road stops
    // (it no longer does once its install step has begun; the window then stays).
    virtual void showProgress(const std::string& version, std::function<bool()> stop) = 0;
    // Whether the road can still be stopped: only then does the window offer Cancel and let the
    // application quit without it.
    virtual void setProgressStoppable(bool stoppable) = 0;
    virtual void setProgressStatus(const std::string& text) = 0;
    // Stops its activity indicator and closes it.
    virtual void closeProgress() = 0;
    // Brings the open progress window to the front again.
    virtual void raiseProgress() = 0;
};

}  // namespace tallyport
