#include "Tallyport/records/Redactor.h"

#include "Tallyport/core/PathText.h"
#include "platform/Paths.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tallyport {

namespace {

// The expressions as the product stores them (ICU syntax, compiled with no options).
constexpr const char* emailPattern = R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re";
constexpr const char* keyValuePattern =
    R"re((?i)\b(token|access[_-]?token|refresh[_-]?token|api[_-]?key|apikey|secret|password|passwd|pwd|licen[cs]e(?:[_-]?code)?|serial|authorization|bearer|cookie|session[_-]?key)\b(\s*[:=]\s*|\s+)("[^"]*"|'[^']*'|[^\s,;]+))re";
constexpr const char* strictKeyValuePattern =
    R"re((?i)\b(machine[_-]?id|device[_-]?key|request[_-]?id|nonce|activation[_-]?id|signature)\b(\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;]+))re";
constexpr const char* jsonSensitivePattern =
    R"re((?i)("(?:machine[_-]?id|device[_-]?key|request[_-]?id|nonce|activation[_-]?id|signature|payload|licen[cs]e|token|secret|password|email|whatsapp)")(\s*:\s*)("[^"]*"))re";
constexpr const char* longTokenPattern =
    R"re(\b(?=[A-Za-z0-9+/=_\-]*[0-9])(?=[A-Za-z0-9+/=_\-]*[A-Za-z])[A-Za-z0-9+/=_\-]{24,}\b)re";

// The e-mail and long-token expressions, left alone, restart at every character of a long run
// that cannot start a match and scan the rest of the run again each time: quadratic in the run
// (a 10,000-character folder name took seconds). Both are searched as "(expression)|run", where
// the second alternative takes the rest of the run at a place where the expression has just
// failed; such a match is passed over (group 1 absent), so the engine goes on after the run.
// This finds exactly the expression's own matches, because within one run a failure rules out
// every later start:
// - e-mail: from any start inside a run of [A-Za-z0-9._%+\-] the local part reaches the same end
//   and everything after it is the same, so every start in the run fails alike;
// - long token: a later word boundary in the same run of [A-Za-z0-9+/=_\-] sees only a part of
//   what the earlier one saw (fewer characters, digits, letters and closing boundaries), so it
//   cannot match where the earlier one did not. Hence the run alternative starts at a word
//   boundary too: it may only skip from a place the expression itself would have tried.
constexpr const char* emailRunPattern = R"re([A-Za-z0-9._%+\-]+)re";
constexpr const char* longTokenRunPattern = R"re(\b[A-Za-z0-9+/=_\-]+)re";
// "Authorization: Bearer <credential>": the key-word pass takes the scheme word as the value,
// which left the credential itself in the clear; this pass, right after it, masks the credential.
constexpr const char* authorizationCredentialPattern =
    R"re((?i)\b((?:proxy-)?authorization)(\s*[:=]\s*)<redacted>\s+("[^"]*"|'[^']*'|[^\s,;]+))re";
// macOS home folders; the Linux homes are added to it below.
constexpr const char* macHomePathPattern = R"re(/Users/[^/\s"']+)re";
// A path component runs up to one of these.
constexpr const char* componentChars = R"re([^\s"',;:|<>])re";

constexpr std::array<const char*, 23> sensitiveFragments = {
    "token",     "secret",     "password", "passwd",     "pwd",        "licen",     "serial", "authorization",
    "bearer",    "cookie",     "apikey",   "api_key",    "email",      "machineid", "machine_id",
    "devicekey", "device_key", "nonce",    "signature",  "payload",    "request_id", "requestid", "activation"};

std::unique_ptr<icu::RegexPattern> compile(const std::string& pattern) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        // The patterns are fixed texts: a failure here is a programming fault.
        std::fprintf(stderr, "Redactor: pattern does not compile (%s): %s\n", u_errorName(status), pattern.c_str());
        std::abort();
    }
    return compiled;
}

// Each character of `text` as a literal of the expression language. Non-ASCII bytes stand for
// themselves; a backslash before an ASCII character that is not a letter or digit makes it literal.
std::string literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !std::isalnum(u)) out += '\\';
        out += c;
    }
    return out;
}

// The user's home folders on this machine, as the password database and as $HOME give them,
// read once. A home of "/" (or none) would match every path, so it is left out.
const std::vector<std::string>& ownHomes() {
    static const std::vector<std::string> homes = [] {
        std::vector<std::string> found;
        for (std::string home : {platform::paths::passwdHome().string(),
                                 std::string(std::getenv("HOME") ? std::getenv("HOME") : "")}) {
            while (home.size() > 1 && home.back() == '/') home.pop_back();
            if (home.size() < 2 || home.front() != '/') continue;
            if (std::find(found.begin(), found.end(), home) == found.end()) found.push_back(home);
        }
        // Longest first, so a home inside another home is matched whole.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        return found;
    }();
    return homes;
}

// Home folders: the macOS form, then this user's own homes, any "/home/<name>" and "/root".
// Only where a path starts (the text's start, or after a space, a quote, "=", ":" or "("): the
// same letters inside a path ("/media/root/CARD") are a folder of that path, not a home.
std::string homePathPattern() {
    std::string pattern = R"re((?<![^\s"'=:(])(?:)re";
    for (const auto& home : ownHomes()) pattern += literal(home) + R"re((?=$|[/\s"'])|)re";
    pattern += macHomePathPattern;
    pattern += R"re(|/home/[^/\s"']+|/root(?=$|[/\s"'])))re";
    return pattern;
}

// Every absolute path, whatever its first folder (a destination on /srv or /data names its
// client as readably as one under /media), and paths that begin with "~/". A "/" that follows
// a word character, ".", "/" or "~" belongs to a relative path, a URL or a ratio such as "3/12",
// not to an absolute path.
std::string absolutePathPattern() {
    const std::string component = componentChars;
    const std::string first = R"re([^\s"',;:|<>/])re";
    return "(?<![\\w./~])(/" + first + component + "*|~(?:/" + component + "+)+)";
}

// The expression as group 1, then the run alternative (see above).
std::string passingOverRuns(const char* expression, const char* run) {
    return std::string("(") + expression + ")|" + run;
}

const icu::RegexPattern& emailRegex() {
    static const auto compiled = compile(passingOverRuns(emailPattern, emailRunPattern));
    return *compiled;
}
const icu::RegexPattern& keyValueRegex() {
    static const auto compiled = compile(keyValuePattern);
    return *compiled;
}
const icu::RegexPattern& authorizationCredentialRegex() {
    static const auto compiled = compile(authorizationCredentialPattern);
    return *compiled;
}
const icu::RegexPattern& strictKeyValueRegex() {
    static const auto compiled = compile(strictKeyValuePattern);
    return *compiled;
}
const icu::RegexPattern& jsonSensitiveRegex() {
    static const auto compiled = compile(jsonSensitivePattern);
    return *compiled;
}
const icu::RegexPattern& longTokenRegex() {
    static const auto compiled = compile(passingOverRuns(longTokenPattern, longTokenRunPattern));
    return *compiled;
}
const icu::RegexPattern& homePathRegex() {
    static const auto compiled = compile(homePathPattern());
    return *compiled;
}
const icu::RegexPattern& absolutePathRegex() {
    static const auto compiled = compile(absolutePathPattern());
    return *compiled;
}

struct UTextCloser {
    void operator()(UText* t) const { utext_close(t); }
};

// One match: the byte ranges of the whole match and of groups 1 and 2 (-1 when absent).
struct Match {
    std::int64_t start = 0, end = 0;
    std::array<std::int64_t, 2> groupStart{-1, -1}, groupEnd{-1, -1};
};

// All matches left to right, without overlaps, as byte offsets into `text`. Works over the UTF-8
// bytes directly, so the bytes between matches are kept exactly, invalid sequences included.
std::vector<Match> findAll(const icu::RegexPattern& pattern, std::string_view text) {
    std::vector<Match> matches;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> input(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
    if (U_FAILURE(status) || !matcher) return matches;
    matcher->reset(input.get());
    const int groups = matcher->groupCount();
    while (matcher->find(status) && U_SUCCESS(status)) {
        Match m;
        m.start = matcher->start64(status);
        m.end = matcher->end64(status);
        for (int g = 1; g <= 2 && g <= groups; ++g) {
            m.groupStart[g - 1] = matcher->start64(g, status);
            m.groupEnd[g - 1] = matcher->end64(g, status);
        }
        if (U_FAILURE(status)) break;
        matches.push_back(m);
    }
    return matches;
}

// Replaces every match by what `replacement` makes of it; the text between matches is kept.
template <class Replacement>
std::string replaceAll(const icu::RegexPattern& pattern, std::string_view text, Replacement&& replacement) {
    const auto matches = findAll(pattern, text);
    if (matches.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::int64_t at = 0;
    for (const auto& m : matches) {
        out.append(text.substr(at, m.start - at));
        out += replacement(m);
        at = m.end;
    }
    out.append(text.substr(at));
    return out;
}

// The template "$1$2" followed by `suffix`.
auto groupsThen(std::string_view text, std::string suffix) {
    return [text, suffix = std::move(suffix)](const Match& m) {
        std::string out;
        for (int g = 0; g < 2; ++g)
            if (m.groupStart[g] >= 0) out.append(text.substr(m.groupStart[g], m.groupEnd[g] - m.groupStart[g]));
        return out + suffix;
    };
}

// `mask` for a match of the expression itself; a run passed over stays as it was.
auto maskedWhenGroup1(std::string_view text, std::string mask) {
    return [text, mask = std::move(mask)](const Match& m) {
        if (m.groupStart[0] >= 0) return mask;
        return std::string(text.substr(m.start, m.end - m.start));
    };
}

std::string lowerCased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

std::string Redactor::redactSecrets(std::string_view text) {
    std::string s = replaceAll(emailRegex(), text, maskedWhenGroup1(text, "<email>"));
    s = replaceAll(jsonSensitiveRegex(), s, groupsThen(s, "\"<redacted>\""));
    s = replaceAll(strictKeyValueRegex(), s, groupsThen(s, "<redacted>"));
    s = replaceAll(keyValueRegex(), s, groupsThen(s, "<redacted>"));
    s = replaceAll(authorizationCredentialRegex(), s, groupsThen(s, "<redacted>"));
    s = replaceAll(longTokenRegex(), s, maskedWhenGroup1(s, "<secret>"));
    s = replaceAll(homePathRegex(), s, [](const Match&) { return std::string("~"); });
    return s;
}

std::string Redactor::pathToken(std::string_view path) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(path.data(), path.size(), digest, &length, EVP_sha256(), nullptr);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);

    const std::string last = lastPathComponent(path);
    std::string extension;
    // A name whose only dot is its first character (a hidden file) has no extension.
    if (const auto dot = last.rfind('.'); dot != std::string::npos && dot > 0) {
        const std::string_view ext = std::string_view(last).substr(dot + 1);
        const auto chars = icu::UnicodeString::fromUTF8(icu::StringPiece(ext.data(), static_cast<int32_t>(ext.size())))
                               .countChar32();
        if (chars >= 1 && chars <= 8) extension = lowerCased(ext);
    }
    std::string token = std::string("<path#") + hex + ">";
    if (!extension.empty()) token += "." + extension;
    return token;
}

std::string Redactor::anonymizePaths(std::string_view text) {
    return replaceAll(absolutePathRegex(), text,
                      [text](const Match& m) { return pathToken(text.substr(m.start, m.end - m.start)); });
}

bool Redactor::isSensitiveKey(std::string_view name) {
    const std::string lower = lowerCased(name);
    for (const char* fragment : sensitiveFragments)
        if (lower.find(fragment) != std::string::npos) return true;
    return false;
}

std::map<std::string, std::string> Redactor::redactFields(const std::map<std::string, std::string>& fields) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : fields) out.emplace(name, isSensitiveKey(name) ? "<redacted>" : redactSecrets(value));
    return out;
}

}  // namespace tallyport
