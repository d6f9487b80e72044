#include "Tallyport/media/SystemNotifier.h"

#include "platform/Desktop.h"

namespace tallyport {

void SystemNotifier::notify(const std::string& title, const std::string& body) {
    platform::postNotification(title, body);
}

}  // namespace tallyport
