#include "Tallyport/records/DeliveryReport.h"

#include "Tallyport/localisation/L.h"

namespace tallyport {

ReportLang reportLangForInterface() {
    return reportLangFromRaw(rawValue(L::current())).value_or(ReportLang::ro);
}

}  // namespace tallyport
