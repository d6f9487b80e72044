#include "Tallyport/engine/preparation/NamingTemplate.h"

#include "Tallyport/core/FormatControls.h"
#include "Tallyport/core/UTF8.h"

#include <ctime>

namespace tallyport {

namespace {

constexpr std::string_view forbidden("/\\:*?\"<>|\0", 10);

std::string formatLocal(std::chrono::system_clock::time_point date, const char* pattern) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    if (!::localtime_r(&seconds, &local)) return {};
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, length);
}

// `text` without the characters hidden in a name (`isHiddenInName`: controls, bidirectional
// overrides, embeddings, isolates and marks, zero-width spaces): a folder name holding U+202E would
// read reversed in every file manager. The joiners U+200C and U+200D stay, as scripts and emoji need them; bytes that are not
// UTF-8 are kept as they are.
std::string withoutFormatControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        const std::size_t length = decodeUTF8(text, at, c);
        if (length == 0) {
            out.push_back(text[at++]);
            continue;
        }
        if (c == U'\t' || c == U'\n' || c == U'\r' || isOtherSpace(c)) {
            out.push_back(' ');  // a break between words stays one, as a space
        } else if (!isHiddenInName(c) || c == U'\u200C' || c == U'\u200D') {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool matchesIgnoringCase(std::string_view text, std::size_t at, std::string_view token) {
    if (text.size() - at < token.size()) return false;
    for (std::size_t i = 0; i < token.size(); ++i)
        if (asciiLower(text[at + i]) != token[i]) return false;
    return true;
}

// Every occurrence of `token` (lower-case ASCII), matched without regard to letter case, left
// to right without overlap.
std::string replaceToken(const std::string& text, std::string_view token, const std::string& value) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (matchesIgnoringCase(text, i, token)) {
            out += value;
            i += token.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

void collapse(std::string& text, std::string_view pair, std::string_view single) {
    for (;;) {
        std::size_t at = text.find(pair);
        if (at == std::string::npos) return;
        std::string out;
        std::size_t from = 0;
        while (at != std::string::npos) {
            out.append(text, from, at - from);
            out += single;
            from = at + pair.size();
            at = text.find(pair, from);
        }
        out.append(text, from, std::string::npos);
        text = std::move(out);
    }
}

std::string trimSeparators(const std::string& text) {
    const std::string_view chars = "_- ";
    const std::size_t first = text.find_first_not_of(chars);
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

}  // namespace

const std::vector<std::string>& NamingTemplate::tokens() {
    static const std::vector<std::string> list{"{data}", "{ora}", "{proiect}", "{card}", "{camera}", "{operator}"};
    return list;
}

std::string NamingTemplate::clean(std::string_view value) {
    const std::string trimmed = unicode::trimmedSpaces(withoutFormatControls(value));
    std::string out;
    out.reserve(trimmed.size());
    for (char c : trimmed) {
        if (forbidden.find(c) != std::string_view::npos) continue;
        out.push_back(c == ' ' ? '_' : c);
    }
    return out;
}

std::string NamingTemplate::expand(std::string_view templateText, const Context& context, bool includeTimeTokens) {
    std::string text(templateText.empty() ? builtInTemplate : templateText);
    // A folder name is one path component: "/" and NUL typed into the template go the way they
    // go in a token value, and so do the invisible format controls. The other characters typed
    // there stay as typed.
    std::string typed;
    for (char c : withoutFormatControls(text))
        if (c != '/' && c != '\0') typed.push_back(c);
    text = std::move(typed);

    const std::string date = includeTimeTokens ? formatLocal(context.date, "%Y-%m-%d") : std::string();
    const std::string time = includeTimeTokens ? formatLocal(context.date, "%H-%M") : std::string();
    std::string project = unicode::trimmedSpaces(context.project);
    project = clean(project.empty() ? context.emptyProject : project);
    std::string card = unicode::trimmedSpaces(context.card);
    card = clean(card.empty() ? context.emptyCard : card);
    const std::string camera = clean(context.camera);
    const std::string operatorName = clean(context.operatorName);

    text = replaceToken(text, "{data}", date);
    text = replaceToken(text, "{ora}", time);
    text = replaceToken(text, "{proiect}", project);
    text = replaceToken(text, "{card}", card);
    text = replaceToken(text, "{camera}", camera);
    text = replaceToken(text, "{operator}", operatorName);

    collapse(text, "__", "_");
    collapse(text, "--", "-");
    text = trimSeparators(text);
    if (text.empty() || text == "." || text == "..") return std::string(fallbackName);
    return text;
}

}  // namespace tallyport
