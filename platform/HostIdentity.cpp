/*
 * Finds a display name for the user and for the computer, each from a descriptive source first,
 * with the plain system name as the fallback when that source gives nothing.
 */
#include "platform/HostIdentity.h"

#include "platform/Paths.h"

#include <fstream>
#include <string_view>
#include <unistd.h>

namespace platform::host {

namespace {

// The value of one line of an environment-style file: quotes removed, backslash escapes undone.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        // Backslashes stay literal between single quotes; between double quotes or without quotes
        // the loop below undoes them, so a\"b becomes a"b.
        if (quote == '\'') return std::string(value);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

}  // namespace

std::string userFullName() {
    std::string comment = paths::passwdComment();
    if (const auto comma = comment.find(','); comma != std::string::npos) comment.resize(comma);
    if (!comment.empty()) return comment;
    return paths::userName();
}

std::string computerName(const std::string& machineInfoPath) {
    std::ifstream in(machineInfoPath);
    std::string line;
    while (in && std::getline(in, line)) {
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = unquote(std::string_view(line).substr(key.size()));
        // An empty value does not end the search: a later line with the key may still give a name.
        if (!value.empty()) return value;
    }
    // The last byte stays zero, so a name cut to fit is still terminated.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace platform::host
