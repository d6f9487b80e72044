#include "Tallyport/core/Error.h"

#include <cstring>
#include <utility>

namespace tallyport {

Error::Error(std::string domain, int code, std::string description, std::shared_ptr<const Error> underlying)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)),
      underlying_(std::move(underlying)) {}

TransferIssueError::TransferIssueError(std::string message)
    : Error(tallyportDomain, 1, std::move(message)) {}

namespace {

// strerrordesc_np gives the English message whatever the process locale, so the same errno
// always reads the same in logs and reports.
std::string systemMessage(int code) {
    if (const char* text = strerrordesc_np(code)) return text;
    return "Unknown error " + std::to_string(code);
}

}  // namespace

Error posixError(int code, const std::string& text) {
    return Error(Error::posixDomain, code,
                 text + ": " + systemMessage(code) + " (errno " + std::to_string(code) + ")");
}

std::string describe(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->description();
    return e.what();
}

}  // namespace tallyport
