/*
 * Recognises a camera card by the names at the top of a folder, then measures what it holds.
 * cardType lists the root, compares names regardless of case and gives the first layout that
 * matches; detect calls it first and walks the tree only when it names a type, so an ordinary
 * folder costs no walk. parentLooksLikeCard runs the same test on the folders above a path.
 * Everything is read from the disk on each call and nothing is kept between calls, apart from the
 * constant set of clip extensions.
 */
#include "Tallyport/media/CameraCardDetector.h"

#include "Tallyport/core/UTF8.h"
#include "Tallyport/localisation/L.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace tallyport {

namespace {

// Expects the extension in lower case and without its dot. The set's transparent comparison takes
// the string_view without building a string.
bool isMediaExtension(std::string_view extension) {
    const auto& extensions = CameraCardDetector::clipExtensions();
    return extensions.find(extension) != extensions.end();
}

// Unicode upper-casing without locale rules; text that is not UTF-8 has only its ASCII letters
// raised.
std::string uppercased(std::string_view text) {
    if (unicode::isValidUtf8(text)) {
        std::string out;
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
            .toUpper(icu::Locale::getRoot())
            .toUTF8String(out);
        return out;
    }
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test must come first: with a shorter text the subtraction would wrap round and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isDirectoryFollowingLinks(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names directly inside a folder; an unreadable folder has none.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    // A listing that fails midway is dropped whole, so no type is decided from half the names.
    if (ec) names.clear();
    return names;
}

// Whether a folder the walk is about to enter can be opened. The recursive iterator gives up
// the whole walk at the first folder it cannot open (other than for permission), so such a
// folder is left out beforehand.
bool canOpenFolder(const fs::path& folder) {
    // O_NOFOLLOW makes the open fail if the entry has turned into a link since lstat saw a folder
    // there.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Works on the text alone, without the disk. "/media/A001//DCIM/" gives "/media/A001", "/DCIM"
// gives "/", and a name without a slash gives an empty string.
std::string deletingLastComponent(std::string path) {
    auto trimSlashes = [](std::string& p) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
    };
    trimSlashes(path);
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    path.resize(slash);
    trimSlashes(path);
    return path;
}

}  // namespace

const std::set<std::string, std::less<>>& CameraCardDetector::clipExtensions() {
    static const std::set<std::string, std::less<>> extensions{"r3d",  "ari", "arx", "mxf", "braw", "mov",
                                                               "mp4",  "crm", "cr2", "cr3", "nev",  "mts",
                                                               "m2ts", "dng", "wav", "avi", "insv"};
    return extensions;
}

// The clip count is absent only in a value built elsewhere, since detect always sets it.
std::string CameraCardInfo::summary() const {
    if (!clipCount) return cardType;
    return cardType + " — " + formatText(L::t("card.clips"), {std::to_string(*clipCount)});
}

// The order of the tests decides when a root matches several layouts: one with both PRIVATE and
// DCIM is taken for a PRIVATE card and never reaches the DCIM tests.
std::optional<std::string> CameraCardDetector::cardType(const std::string& root) {
    if (!isDirectoryFollowingLinks(root)) return std::nullopt;
    const std::vector<std::string> names = namesIn(root);
    std::set<std::string> upper;
    std::vector<std::string> privateFolders;
    // The raised names serve the comparisons, while privateFolders keeps the spelling on disk,
    // needed to open the folder where case counts.
    for (const auto& name : names) {
        std::string raised = uppercased(name);
        // A card copied to a case-sensitive filesystem may spell the folder "private".
        if (raised == "PRIVATE") privateFolders.push_back(name);
        upper.insert(std::move(raised));
    }
    auto has = [&upper](const char* name) { return upper.count(name) > 0; };
    auto anyEndsWith = [&upper](std::string_view suffix) {
        return std::any_of(upper.begin(), upper.end(), [suffix](const std::string& n) { return endsWith(n, suffix); });
    };

    if (anyEndsWith(".RDM")) return "RED (R3D)";
    if (has("AVID") || anyEndsWith(".ARI")) return "ARRI";
    if (has("XDROOT")) return "Sony XDCAM";
    if (!privateFolders.empty()) {
        std::set<std::string> inside;
        for (const auto& folder : privateFolders)
            for (const auto& name : namesIn(fs::path(root) / folder)) inside.insert(uppercased(name));
        if (inside.count("M4ROOT")) return "Sony XAVC";
        if (inside.count("AVCHD")) return "Panasonic AVCHD";
        return "Card video (PRIVATE)";
    }
    if (has("CONTENTS")) return "Panasonic P2";
    for (const auto& name : names)
        if (endsWith(unicode::lowercased(name), ".braw")) return "Blackmagic BRAW";
    // DCIM with MISC must be tested before DCIM alone, which would otherwise take those cards too.
    if (has("CLIPS001") || (has("DCIM") && has("MISC"))) return "Canon";
    if (has("DCIM")) return "Card foto/video (DCIM)";
    return std::nullopt;
}

std::optional<CameraCardInfo> CameraCardDetector::detect(const std::string& root) {
    std::optional<std::string> type = cardType(root);
    if (!type) return std::nullopt;

    int entries = 0;
    int clips = 0;
    bool cut = false;
    std::vector<std::string> zeroByteNames;

    // Directory links are not followed, so a link loop on a copied card cannot hold the walk.
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Folders and hidden files count towards the limit as well. With exactly 60,000 entries
        // the walk completes; the 60,001st stops it and brings the warning about a large card.
        if (++entries > maxExaminedEntries) {
            cut = true;
            break;
        }
        const fs::path& path = it->path();
        // Starts zeroed, so after a failed lstat its size reads 0; the zero-byte test below
        // therefore asks for `examined` too.
        struct stat st {};
        const bool examined = ::lstat(path.c_str(), &st) == 0;
        // Must happen before the next increment, which is the step that enters the folder.
        if (examined && S_ISDIR(st.st_mode) && !canOpenFolder(path)) it.disable_recursion_pending();

        const std::string name = path.filename().string();
        // Leaves out hidden files, such as the "._" companions macOS writes beside clips, which
        // carry the clip's extension and would be counted twice.
        if (!name.empty() && name.front() == '.') continue;
        const std::string extension = path.extension().string();
        // The extension still has its dot here, so a size below 2 means none, or a name ending in
        // a bare dot.
        if (extension.size() < 2 || !isMediaExtension(unicode::lowercased(extension.substr(1)))) continue;
        ++clips;
        // An entry whose attributes cannot be read is counted but not tested for zero bytes.
        if (examined && st.st_size == 0 && static_cast<int>(zeroByteNames.size()) < maxZeroByteNames)
            zeroByteNames.push_back(name);
    }

    CameraCardInfo info;
    info.cardType = std::move(*type);
    // After a cut walk this is the number of clips found until then, not the card's total.
    info.clipCount = clips;
    if (clips == 0) info.warnings.push_back(L::t("card.warn.empty"));
    if (!zeroByteNames.empty()) {
        std::string joined;
        for (const auto& name : zeroByteNames) joined += (joined.empty() ? "" : ", ") + name;
        info.warnings.push_back(formatText(L::t("card.warn.zeroBytes"), {joined}));
    }
    if (cut) info.warnings.push_back(L::t("card.warn.large"));
    return info;
}

// From "/media/A001/DCIM/100CANON/x" the candidates are 100CANON, DCIM and then A001, whose DCIM
// folder makes it the answer.
std::optional<std::string> CameraCardDetector::parentLooksLikeCard(const std::string& path) {
    std::string candidate = deletingLastComponent(path);
    for (int level = 0; level < 3; ++level) {
        // Ends the climb at "/" and also at the empty string a relative path runs out to.
        if (candidate.size() < 2 || candidate == "/") return std::nullopt;
        if (cardType(candidate)) return candidate;
        candidate = deletingLastComponent(candidate);
    }
    return std::nullopt;
}

}  // namespace tallyport
