/*
 * Builds a row's status word from its outcome, adding the retry suffix to whichever word was
 * chosen when retried is set.
 */
#include "Tallyport/core/ReportRow.h"

namespace tallyport {

std::string RowStatus::text() const {
    std::string word;
    switch (outcome) {
        case Outcome::ok: word = "OK"; break;
        case Outcome::skipped: word = "SARIT"; break;
        case Outcome::error: word = "EROARE"; break;
        case Outcome::mismatch: word = "NEPOTRIVIRE"; break;
    }
    return retried ? word + " (reîncercat)" : word;
}

}  // namespace tallyport
