/*
 * Pairs the language held by L with observers: a change goes to the member, then to L, then to the
 * observers.
 */
#include "Tallyport/localisation/LanguageStore.h"

namespace tallyport {

// L::current() is read only at creation; afterwards lang_ changes through setLang alone.
LanguageStore& LanguageStore::shared() {
    // Made on first use, never destroyed (see MainExecutor::shared).
    static LanguageStore* const instance = new LanguageStore(L::current());
    return *instance;
}

LanguageStore::LanguageStore(AppLanguage initial) : lang_(initial) {}

void LanguageStore::setLang(AppLanguage language) {
    lang_ = language;
    L::setCurrent(lang_);
    observers_.notify(lang_);
}

LanguageStore::ObserverId LanguageStore::addObserver(Observer observer) {
    return observers_.add(std::move(observer));
}

void LanguageStore::removeObserver(ObserverId id) { observers_.remove(id); }

}  // namespace tallyport
