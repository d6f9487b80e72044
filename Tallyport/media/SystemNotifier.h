#pragma once

#include <string>

namespace tallyport {

// The end-of-job notice: one desktop notification, without sound. Never fails and never waits;
// silent where no notification service can be reached.
class SystemNotifier {
public:
    SystemNotifier() = delete;
    static void notify(const std::string& title, const std::string& body);
};

}  // namespace tallyport
