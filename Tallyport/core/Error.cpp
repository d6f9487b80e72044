/*
 * Builds the error values and turns a caught exception into text to show or log.
 */
#include "Tallyport/core/Error.h"

#include "platform/Fd.h"

#include <exception>
#include <utility>

namespace tallyport {

Error::Error(std::string domain, int code, std::string description, std::shared_ptr<const Error> underlying)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)),
      underlying_(std::move(underlying)) {}

TransferIssueError::TransferIssueError(std::string message)
    : Error(tallyportDomain, 1, std::move(message)) {}

Error posixError(int code, const std::string& text) {
    // Code 2 with the text "open" gives "open: ", the system's words for errno 2, then " (errno
    // 2)".
    return Error(Error::posixDomain, code,
                 text + ": " + platform::errnoText(code) + " (errno " + std::to_string(code) + ")");
}

std::string describe(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->description();
    return e.what();
}

std::string describeCurrentException() {
    // The pointer is null outside a handler, and rethrowing a null one is undefined. The rethrow
    // recovers the type; what is no std::exception falls through to "unknown".
    if (const std::exception_ptr caught = std::current_exception()) {
        try {
            std::rethrow_exception(caught);
        } catch (const std::exception& error) {
            return describe(error);
        } catch (...) {
        }
    }
    return "unknown";
}

}  // namespace tallyport
