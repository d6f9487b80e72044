#include "Tallyport/records/Redactor.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"
#include "platform/Paths.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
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

// The expression as group 1, then the run alternative (see above).
std::string passingOverRuns(const char* expression, const char* run) {
    return std::string("(") + expression + ")|" + run;
}

// Each pattern is made once and never destroyed: a thread left behind in a call of a disk that
// stopped answering may still log (and so redact) while the process ends.
const icu::RegexPattern& emailRegex() {
    static const icu::RegexPattern& compiled = *compile(passingOverRuns(emailPattern, emailRunPattern)).release();
    return compiled;
}
const icu::RegexPattern& keyValueRegex() {
    static const icu::RegexPattern& compiled = *compile(keyValuePattern).release();
    return compiled;
}
const icu::RegexPattern& authorizationCredentialRegex() {
    static const icu::RegexPattern& compiled = *compile(authorizationCredentialPattern).release();
    return compiled;
}
const icu::RegexPattern& strictKeyValueRegex() {
    static const icu::RegexPattern& compiled = *compile(strictKeyValuePattern).release();
    return compiled;
}
const icu::RegexPattern& jsonSensitiveRegex() {
    static const icu::RegexPattern& compiled = *compile(jsonSensitivePattern).release();
    return compiled;
}
const icu::RegexPattern& longTokenRegex() {
    static const icu::RegexPattern& compiled = *compile(passingOverRuns(longTokenPattern, longTokenRunPattern)).release();
    return compiled;
}
const icu::RegexPattern& homePathRegex() {
    static const icu::RegexPattern& compiled = *compile(homePathPattern()).release();
    return compiled;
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

// MARK: paths in free text

// Where a path lies in a text: [start, end) in bytes.
struct Span {
    std::size_t start = 0, end = 0;
};

bool isSpaceByte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Words are separated by white space and by the marks that join a key to its value or list
// items; a path inside a word takes the whole word, so a name's own apostrophe or parenthesis
// never cuts it.
bool isWordBoundary(char c) { return isSpaceByte(c) || c == '=' || c == ',' || c == ';'; }

// A mark that may open a quoted or bracketed path, and the mark that closes what it opened.
struct Enclosure {
    std::string_view open, close;
};
constexpr std::array<Enclosure, 11> enclosures = {{
    {"\"", "\""},
    {"'", "'"},
    {"(", ")"},
    {"[", "]"},
    {"{", "}"},
    {"<", ">"},
    {"\xE2\x80\x9E", "\xE2\x80\x9D"},  // „ ”
    {"\xE2\x80\x9C", "\xE2\x80\x9D"},  // “ ”
    {"\xC2\xAB", "\xC2\xBB"},          // « »
    {"\xE2\x80\x98", "\xE2\x80\x99"},  // ‘ ’
    {"\xE2\x80\xB9", "\xE2\x80\xBA"},  // ‹ ›
}};

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Punctuation that ends a sentence or closes a bracket after a word, left out when a word is
// judged (not when it is tokenised).
std::string_view withoutTrailingPunctuation(std::string_view word) {
    while (!word.empty() && std::string_view(".,;:!?)]}>\"'").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
    return word;
}

// Words with a "/" that name no file: slashes alone, ratios and dates ("3/12", "2026/12/14"),
// units ("MB/s", "km/h").
bool slashNamesNoFile(std::string_view word) {
    if (word.find_first_not_of('/') == std::string_view::npos) return true;
    const bool numeric = word.find_first_not_of("0123456789/.:-") == std::string_view::npos &&
                         std::any_of(word.begin(), word.end(), isAsciiDigit);
    if (numeric) return true;
    const auto slash = word.find('/');
    if (slash + 2 != word.size() || !isAsciiLetter(word.back())) return false;
    std::size_t letters = 0;
    while (letters < slash && isAsciiLetter(word[slash - 1 - letters])) ++letters;
    if (letters < 1 || letters > 3) return false;
    const std::string_view number = word.substr(0, slash - letters);
    return number.find_first_not_of("0123456789.,") == std::string_view::npos;
}

// "remote:folder": an rclone remote and a place on it, whose folder's name may go on past a space.
// A number after the colon is a time or a port, not a place.
bool namesRemote(std::string_view word) {
    const auto colon = word.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 >= word.size()) return false;
    const std::string_view remote = word.substr(0, colon), place = word.substr(colon + 1);
    const bool remoteName = std::all_of(remote.begin(), remote.end(), [](char c) {
        return isAsciiLetter(c) || isAsciiDigit(c) || std::string_view("_.+@-").find(c) != std::string_view::npos;
    }) && std::any_of(remote.begin(), remote.end(), isAsciiLetter);
    return remoteName && place.find_first_not_of("0123456789.:") != std::string_view::npos;
}

bool containsPercentSlash(std::string_view word) {
    for (std::size_t at = word.find('%'); at != std::string_view::npos; at = word.find('%', at + 1)) {
        if (at + 2 >= word.size()) break;
        const char a = word[at + 1], b = static_cast<char>(std::toupper(static_cast<unsigned char>(word[at + 2])));
        if ((a == '2' && b == 'F') || (a == '5' && b == 'C')) return true;
    }
    return false;
}

// The scheme of a URL word ("https" of "https://host/x"), empty when the word is none.
std::string_view urlScheme(std::string_view word) {
    const auto mark = word.find("://");
    if (mark == std::string_view::npos || mark == 0 || !isAsciiLetter(word.front())) return {};
    const std::string_view scheme = word.substr(0, mark);
    const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '.' || c == '-';
    });
    return valid ? scheme : std::string_view();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Where a path that starts at `start` ends. A file's name may hold spaces, quotes, colons and
// any punctuation, so nothing inside the text can be trusted to end it; only what the text
// itself puts around it: the mark closing the one the path was opened by (its last occurrence),
// or the ": <reason> (errno N)" the product appends to a failed call's path. Otherwise the path
// runs to the end of the text, which then loses its wording rather than a client's name.
std::size_t pathEnd(std::string_view text, std::size_t start, std::size_t firstSignal, std::string_view closer) {
    std::size_t end = text.size();
    bool closed = false;
    if (!closer.empty()) {
        if (const auto at = text.rfind(closer); at != std::string_view::npos && at > firstSignal) {
            end = at;
            closed = true;
        }
    }
    if (!closed) {
        static constexpr std::string_view errnoMark = " (errno ";
        if (const auto mark = text.rfind(errnoMark); mark != std::string_view::npos && mark > firstSignal) {
            std::size_t at = mark + errnoMark.size();
            const std::size_t digits = at;
            while (at < text.size() && isAsciiDigit(text[at])) ++at;
            std::size_t after = at + 1;
            while (after < text.size() && isSpaceByte(text[after])) ++after;
            const bool errnoTail = at > digits && at < text.size() && text[at] == ')' && after >= text.size();
            if (const auto colon = text.rfind(": ", mark); errnoTail && colon != std::string_view::npos &&
                                                              colon > firstSignal)
                end = colon;
        }
    }
    while (end > start + 1 && isSpaceByte(text[end - 1])) --end;
    return end;
}

// Every path of a text, left to right: absolute or relative (a word with a "/" that is not a
// ratio, a date or a unit), "~" and "~user" forms, "file:" URLs, percent-encoded paths and rclone
// remotes ("remote:folder/x"), each from the start of its word. Of any other URL only what
// follows its host.
std::vector<Span> pathSpans(std::string_view text) {
    std::vector<Span> spans;
    // The latest quote or bracket opened at a word's start and not closed since: a relative path
    // found inside it starts right after it, so the words before its first "/" go with it.
    std::size_t openedAt = std::string_view::npos;
    std::string_view openCloser;
    std::size_t at = 0;
    while (at < text.size()) {
        if (isWordBoundary(text[at])) {
            ++at;
            continue;
        }
        std::size_t start = at;
        std::size_t wordEnd = at;
        while (wordEnd < text.size() && !isWordBoundary(text[wordEnd])) ++wordEnd;
        std::string_view closer;
        for (bool opened = true; opened && start < wordEnd;) {
            opened = false;
            for (const auto& enclosure : enclosures) {
                if (text.substr(start, wordEnd - start).starts_with(enclosure.open)) {
                    closer = enclosure.close;
                    start += enclosure.open.size();
                    opened = true;
                    break;
                }
            }
        }
        const std::string_view word = text.substr(start, wordEnd - start);
        if (openedAt != std::string_view::npos && word.find(openCloser) != std::string_view::npos)
            openedAt = std::string_view::npos;
        if (start > at && word.find(closer) == std::string_view::npos) {
            openedAt = start;
            openCloser = closer;
        }
        const std::string_view judged = withoutTrailingPunctuation(word);
        const std::string_view scheme = urlScheme(word);
        if (!scheme.empty() && !equalsIgnoringCase(scheme, "file")) {
            // The service stays readable; the place on it does not. A URL holds no white space
            // but may hold "=" and the like in its query.
            std::size_t urlEnd = wordEnd;
            while (urlEnd < text.size() && !isSpaceByte(text[urlEnd])) ++urlEnd;
            const std::string_view url = text.substr(start, urlEnd - start);
            const auto slash = url.find('/', scheme.size() + 3);
            if (slash != std::string_view::npos && slash + 1 < url.size()) spans.push_back({start + slash, urlEnd});
            at = urlEnd;
            continue;
        }
        std::size_t signal = std::string_view::npos;
        if (!scheme.empty()) {
            signal = 0;
        } else if (judged.size() > 1 && judged.front() == '~') {
            signal = 0;
        } else if (const auto slash = judged.find('/'); slash != std::string_view::npos && !slashNamesNoFile(judged)) {
            signal = slash;
        } else if (containsPercentSlash(judged) || namesRemote(judged)) {
            signal = 0;
        }
        if (signal == std::string_view::npos) {
            at = wordEnd;
            continue;
        }
        if (start == at && openedAt != std::string_view::npos) {
            signal += start - openedAt;
            start = openedAt;
            closer = openCloser;
        }
        openedAt = std::string_view::npos;
        const std::size_t end = pathEnd(text, start, start + signal, closer);
        spans.push_back({start, end});
        at = end;
    }
    return spans;
}

bool isWordCharacter(char32_t c) { return c == '_' || u_isalnum(static_cast<UChar32>(c)); }

// Whether the character ending at `end` (exclusive) is a letter, digit or underscore.
bool wordCharacterBefore(std::string_view text, std::size_t end) {
    if (end == 0) return false;
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    return decodeUTF8(text, start, c) == end - start && isWordCharacter(c);
}

bool wordCharacterAt(std::string_view text, std::size_t at) {
    char32_t c = 0;
    return at < text.size() && decodeUTF8(text, at, c) > 0 && isWordCharacter(c);
}

// `text` with every whole-word occurrence of a name replaced by the name's token.
std::string namesTokenised(std::string_view text, const std::vector<std::string>& names) {
    std::string out(text);
    for (const std::string& name : names) {
        if (name.size() < 2) continue;
        const std::string token = Redactor::pathToken(name);
        std::string next;
        std::size_t from = 0;
        for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + 1)) {
            const std::size_t after = at + name.size();
            const bool before = wordCharacterBefore(out, at) && wordCharacterAt(name, 0);
            const bool following = wordCharacterAt(out, after) && wordCharacterBefore(name, name.size());
            if (before || following || at < from) continue;
            next.append(out, from, at - from);
            next += token;
            from = after;
        }
        if (from == 0) continue;
        next.append(out, from, std::string::npos);
        out = std::move(next);
    }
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

std::string Redactor::anonymizePaths(std::string_view text) { return anonymizePaths(text, {}); }

std::string Redactor::anonymizePaths(std::string_view text, const std::vector<std::string>& names) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const Span& path : pathSpans(text)) {
        out += namesTokenised(text.substr(at, path.start - at), names);
        out += pathToken(text.substr(path.start, path.end - path.start));
        at = path.end;
    }
    out += namesTokenised(text.substr(at), names);
    return out;
}

std::vector<std::string> Redactor::pathsIn(std::string_view text) {
    std::vector<std::string> paths;
    for (const Span& path : pathSpans(text)) paths.emplace_back(text.substr(path.start, path.end - path.start));
    return paths;
}

std::vector<std::string> Redactor::mountNames(std::string_view path) {
    std::vector<std::string_view> components;
    for (std::size_t at = 0; at < path.size();) {
        const auto slash = std::min(path.find('/', at), path.size());
        if (slash > at) components.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    if (path.empty() || path.front() != '/') return {};
    std::size_t first = 0;  // the mount folder's parents end here
    if (components.size() >= 2 && components[0] == "run" && components[1] == "media") first = 2;
    else if (!components.empty() && components[0] == "media") first = 1;
    else if (!components.empty() && (components[0] == "mnt" || components[0] == "Volumes")) first = 1;
    else return {};
    std::vector<std::string> names;
    // "/media/<user>/<label>" and "/run/media/<user>/<label>": the user's name and the label;
    // "/media/<label>", "/mnt/<label>", "/Volumes/<label>": the label.
    const std::size_t depth = (first == 2 || components[0] == "media") ? 2 : 1;
    for (std::size_t i = first; i < components.size() && i < first + depth; ++i) names.emplace_back(components[i]);
    return names;
}

bool Redactor::isSensitiveKey(std::string_view name) {
    const std::string lower = lowerCased(name);
    for (const char* fragment : sensitiveFragments)
        if (lower.find(fragment) != std::string::npos) return true;
    return false;
}

bool Redactor::isPathField(std::string_view name) {
    static const std::set<std::string_view> fields = {"path", "bundle", "volume", "label", "folder", "device", "mount"};
    return fields.contains(name) || name.ends_with("Path") || name.ends_with("path");
}

std::string Redactor::redactPath(std::string_view path) {
    const std::string s = replaceAll(emailRegex(), path, maskedWhenGroup1(path, "<email>"));
    return replaceAll(homePathRegex(), s, [](const Match&) { return std::string("~"); });
}

std::map<std::string, std::string> Redactor::redactFields(const std::map<std::string, std::string>& fields) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : fields) {
        if (isSensitiveKey(name)) {
            out.emplace(name, "<redacted>");
        } else {
            out.emplace(name, isPathField(name) ? redactPath(value) : redactSecrets(value));
        }
    }
    return out;
}

}  // namespace tallyport
