/*
 * Binds a part to its window's own members by reference and forwards its calls there.
 */
#include "Tallyport/mainwindow/content/ContentPart.h"

#include "Tallyport/mainwindow/ContentView.h"

namespace tallyport::mainwindow {

// `log_` and `runner_` refer to the window's pointers themselves, so one replaced later is seen
// here.
ContentPart::ContentPart(ContentView& view)
    : view_(view),
      state_(view.state_),
      services_(view.services_),
      hooks_(view.hooks_),
      background_(view.background_),
      log_(view.log_),
      runner_(view.runner_) {}

OffloadRunner& ContentPart::runner() const { return view_.runner(); }

void ContentPart::update(const std::function<void(WindowState&)>& change) const { view_.update(change); }

void ContentPart::changed() const { view_.changed(); }

// Null while the window is still being constructed, and once its last owner is gone.
std::shared_ptr<ContentView> ContentPart::lockView() const { return view_.weak_from_this().lock(); }

}  // namespace tallyport::mainwindow
