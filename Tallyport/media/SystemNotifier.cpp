/*
 * Hands each notice's title and body straight to the desktop notifier.
 */
#include "Tallyport/media/SystemNotifier.h"

namespace tallyport {

void SystemNotifier::notify(const std::string& title, const std::string& body) { desktop_.post(title, body); }

}  // namespace tallyport
