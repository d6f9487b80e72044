#pragma once

#include <exception>
#include <memory>
#include <string>

namespace tallyport {

// The error value of the system: a domain, a code, the user-visible description and an
// optional underlying error. Thrown where an operation is defined to throw; carried as a value
// elsewhere. The system's own errors use the domain "Tallyport"; a failed system call uses
// "POSIX" with the errno as its code.
class Error : public std::exception {
public:
    Error(std::string domain, int code, std::string description,
          std::shared_ptr<const Error> underlying = nullptr);

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    const std::string& description() const { return description_; }
    const std::shared_ptr<const Error>& underlying() const { return underlying_; }
    const char* what() const noexcept override { return description_.c_str(); }

    static constexpr const char* tallyportDomain = "Tallyport";
    static constexpr const char* posixDomain = "POSIX";

private:
    std::string domain_;
    int code_;
    std::string description_;
    std::shared_ptr<const Error> underlying_;
};

// An error carrying one message, which is also its description (domain "Tallyport", code 1).
class TransferIssueError : public Error {
public:
    explicit TransferIssueError(std::string message);
    const std::string& message() const { return description(); }
};

// The error of a failed system call: domain "POSIX", the errno as code, and the description
// `text` + ": " + strerror(code) + " (errno " + code + ")".
Error posixError(int code, const std::string& text);

// The description of any caught exception: an Error's description, else what().
std::string describe(const std::exception& e);
// The description of the exception being handled (as `describe`), or "unknown" for one that is no
// std::exception or where none is.
std::string describeCurrentException();

}  // namespace tallyport
