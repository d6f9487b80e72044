/*
 * Converts a language through its raw value, with `ro` where none matches.
 */
#include "Tallyport/records/DeliveryReport.h"

#include "Tallyport/localisation/L.h"

namespace tallyport {

ReportLang reportLangOf(AppLanguage language) {
    return reportLangFromRaw(rawValue(language)).value_or(ReportLang::ro);
}

}  // namespace tallyport
