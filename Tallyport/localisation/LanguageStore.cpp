#include "Tallyport/localisation/LanguageStore.h"

namespace tallyport {

LanguageStore& LanguageStore::shared() {
    static LanguageStore store(L::current());
    return store;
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
