#include "platform/HostIdentity.h"

#include <fstream>
#include <pwd.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace platform::host {

namespace {

// The value of one line of an environment-style file: quotes removed, backslash escapes undone.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '\'') return std::string(value);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

}  // namespace

std::string userFullName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    std::string gecos = found->pw_gecos ? found->pw_gecos : "";
    if (const auto comma = gecos.find(','); comma != std::string::npos) gecos.resize(comma);
    if (!gecos.empty()) return gecos;
    return found->pw_name ? found->pw_name : "";
}

std::string computerName(const std::string& machineInfoPath) {
    std::ifstream in(machineInfoPath);
    std::string line;
    while (in && std::getline(in, line)) {
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = unquote(std::string_view(line).substr(key.size()));
        if (!value.empty()) return value;
    }
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace platform::host
