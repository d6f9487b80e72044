#pragma once

#include "platform/Desktop.h"

#include <string>

namespace tallyport {

// The end-of-job notice: one desktop notification, without sound. Never fails and never waits;
// silent where no notification service can be reached. Owned by whoever posts the notices:
// destroying it drops those not yet sent and waits for the one being sent.
class SystemNotifier {
public:
    void notify(const std::string& title, const std::string& body);

private:
    platform::DesktopNotifier desktop_;
};

}  // namespace tallyport
