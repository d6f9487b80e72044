#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tallyport {

// Masks secrets in free text and turns file paths into short, stable, non-reversible tokens.
// Every message, field value and error text that reaches a log passes through here. Pure
// functions with no mutable state: the compiled expressions are made once (thread-safe) and
// only read afterwards, so any thread may call any of them at any time.
//
// Text is taken as UTF-8 bytes; bytes that are not valid UTF-8 are matched as U+FFFD but kept
// as they are wherever no replacement touches them.
class Redactor {
public:
    Redactor() = delete;

    // Masks e-mail addresses, sensitive values and long tokens, and shortens home folders
    // (macOS "/Users/<name>" and the Linux homes) to "~".
    static std::string redactSecrets(std::string_view text);
    // "<path#" + the first 8 hex digits of SHA-256(path bytes) + ">" and, for an extension of
    // 1 to 8 characters, "." + the extension in lower case.
    static std::string pathToken(std::string_view path);
    // Replaces every absolute path, whatever its first folder, and every path starting with "~/"
    // by its token.
    static std::string anonymizePaths(std::string_view text);
    // True when the lower-cased name contains one of the sensitive fragments.
    static bool isSensitiveKey(std::string_view name);
    // Same names; a sensitive name's value becomes "<redacted>", any other value is passed
    // through redactSecrets.
    static std::map<std::string, std::string> redactFields(const std::map<std::string, std::string>& fields);
};

}  // namespace tallyport
