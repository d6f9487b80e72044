/*
 * Turns path strings into a comparable form and tests containment name by name. canonical()
 * expands a leading tilde and hands the result to resolved(), which consults the file system.
 * components() and isSameOrInside() work on the text alone, so links and ".." count there as plain
 * names.
 */
#include "platform/PathRules.h"

#include "platform/Paths.h"

#include <pwd.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace platform::paths {

namespace {

std::string expandTilde(const std::string& path) {
    if (path.empty() || path.front() != '~') return path;
    const std::size_t slash = path.find('/');
    // For "~ann/docs" slash is 4, so three characters from index 1 give "ann"; for "~/x" the
    // length is 0 and home() is used.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string homeFolder;
    if (user.empty()) {
        homeFolder = home().string();
    } else {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return path;
        homeFolder = found->pw_dir;
    }
    if (homeFolder.empty()) return path;
    return slash == std::string::npos ? homeFolder : homeFolder + path.substr(slash);
}

}  // namespace

std::string canonical(const std::string& path) { return resolved(expandTilde(path)); }

std::string resolved(const std::string& path) {
    std::error_code ec;
    fs::path p(path);
    fs::path absolute = fs::absolute(p, ec);
    if (!ec) p = absolute;
    // ".." is cancelled in the text before links are followed, so "/a/link/.." becomes "/a"
    // wherever link points.
    p = p.lexically_normal();
    fs::path real = fs::weakly_canonical(p, ec);
    // On an error the textual form from above stands.
    if (!ec) p = real;
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t slash = path.find('/', i);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > i) out.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

bool sameBytes(std::string_view a, std::string_view b) { return a == b; }

bool isSameOrInside(const std::string& a, const std::string& b, SameComponent same) {
    const auto ca = components(a);
    const auto cb = components(b);
    // Whole names are compared, so "/ab" is not inside "/a". An empty b has no components and
    // contains every a.
    if (ca.size() < cb.size()) return false;
    for (std::size_t i = 0; i < cb.size(); ++i)
        if (!same(ca[i], cb[i])) return false;
    return true;
}

}  // namespace platform::paths
