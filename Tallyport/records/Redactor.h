#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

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
    // Replaces every path in free text by its token: absolute and relative paths, "~" and
    // "~user" forms, "file:" URLs, percent-encoded paths and rclone remotes ("remote:folder/x")
    // from the start of their word, and the place after the host of any other URL. A file's
    // name may hold spaces, quotes and punctuation, so a path runs to the end of the text unless
    // the text closes it: the mark matching the quote or bracket it was opened by, or the
    // ": <reason> (errno N)" of a failed call. Ratios, dates and units ("3/12", "MB/s") stay.
    static std::string anonymizePaths(std::string_view text);
    // The same, and every whole-word occurrence of `names` (volume labels, user names) outside
    // the paths replaced by the name's own token.
    static std::string anonymizePaths(std::string_view text, const std::vector<std::string>& names);
    // The paths `anonymizePaths` finds in a text, in order.
    static std::vector<std::string> pathsIn(std::string_view text);
    // The names a mount path gives away: "/media/<user>/<label>" and "/run/media/<user>/<label>"
    // give the user and the label, "/media/<label>", "/mnt/<label>" and "/Volumes/<label>" the
    // label; any other path nothing.
    static std::vector<std::string> mountNames(std::string_view path);
    // True when the lower-cased name contains one of the sensitive fragments.
    static bool isSensitiveKey(std::string_view name);
    // True for a field whose whole value is a path or the name of a volume ("path", "relPath",
    // "volume", "label", "folder", "device", "mount", "bundle", any name ending in "Path" or
    // "path"): the path rule masks it, never the long-token rule.
    static bool isPathField(std::string_view name);
    // The path rule for a live log: e-mail addresses masked and home folders shortened to "~",
    // nothing else. A path is made of folder names, which the long-token rule would take for a
    // secret ("/<secret>.MOV"); a diagnostic bundle turns the whole of it into its token.
    static std::string redactPath(std::string_view path);
    // Same names; a sensitive name's value becomes "<redacted>", a path field's value is passed
    // through redactPath, any other value through redactSecrets.
    static std::map<std::string, std::string> redactFields(const std::map<std::string, std::string>& fields);
};

}  // namespace tallyport
