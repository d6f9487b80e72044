#pragma once

#include "Tallyport/localisation/L.h"
#include "platform/ObserverList.h"

namespace tallyport {

// The interface language as an observable value, so that open windows redraw when it changes.
// Main thread only; the store's setter is the only writer of the stored language.
class LanguageStore {
public:
    using Observer = platform::ObserverList<AppLanguage>::Observer;
    using ObserverId = platform::ObserverList<AppLanguage>::Id;

    // The one store of the process, created on first use with the language L::current() then
    // reports.
    static LanguageStore& shared();

    explicit LanguageStore(AppLanguage initial);

    AppLanguage lang() const { return lang_; }
    // Always stores and notifies, even when `language` is the current one. The language is
    // stored before observers are told, so an observer that redraws at once already looks up
    // texts in the new language.
    void setLang(AppLanguage language);

    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

private:
    AppLanguage lang_;
    platform::ObserverList<AppLanguage> observers_;
};

}  // namespace tallyport
