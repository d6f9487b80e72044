#pragma once

#include "Tallyport/localisation/AppTheme.h"
#include "platform/ObserverList.h"

#include <functional>

namespace platform {
class Settings;
}

namespace tallyport {

// The chosen appearance, stored under "Tallyport.appTheme" and applied to the whole
// application. Main thread only: `current` drives views and the appearance belongs to the
// application object.
class ThemeManager {
public:
    using Observer = platform::ObserverList<AppTheme>::Observer;
    using ObserverId = platform::ObserverList<AppTheme>::Id;
    // Sets the application's appearance: for `system` the application's own appearance is
    // cleared so that the system's shows through; `light` and `dark` force that appearance.
    using ApplyHook = std::function<void(AppTheme)>;

    // The one manager of the process over the shared settings, created on first use.
    static ThemeManager& shared();

    // Reads the stored choice ("light", "dark"; anything else, or nothing, is `system`) and
    // applies it.
    explicit ThemeManager(platform::Settings& settings);

    AppTheme current() const { return current_; }
    // Does nothing when `theme` is already current; otherwise stores it, tells the observers
    // and applies it.
    void set(AppTheme theme);
    // Applies `current` through the hook; does nothing while no application object has
    // installed one.
    void applyNow() const;

    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

    // The window layer installs the hook once the application object exists (an empty hook
    // removes it). Process-wide, like the application object itself; main thread only.
    static void setApplyHook(ApplyHook hook);

private:
    platform::Settings& settings_;
    AppTheme current_ = AppTheme::system;
    platform::ObserverList<AppTheme> observers_;
};

}  // namespace tallyport
