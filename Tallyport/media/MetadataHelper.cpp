#include "Tallyport/media/MetadataHelper.h"

#include "Tallyport/core/Error.h"
#include "platform/Process.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tallyport {

namespace {

std::mutex slotLock;
platform::Process* slot = nullptr;

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t validSequenceLength(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) { n = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) { n = 4; hi = 0x8F; }
    else return 0;
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return n;
}

}  // namespace

std::string replacingInvalidUTF8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = validSequenceLength(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

std::vector<nlohmann::json> parseExtractorOutput(const std::string& bytes) {
    const std::string text = replacingInvalidUTF8(bytes);
    std::vector<nlohmann::json> objects;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            auto value = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                               text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            if (!value.is_discarded() && value.is_object()) objects.push_back(std::move(value));
        }
        start = end + 1;
    }
    return objects;
}

std::optional<MetadataHelper> MetadataHelper::locate() {
    if (const char* env = std::getenv("TP_METADATA_CORE"); env && isExecutableFile(env)) {
        return MetadataHelper{env};
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto installed = self.parent_path().parent_path() / "libexec/tallyport/kivo-metadata-core";
        if (isExecutableFile(installed.string())) return MetadataHelper{installed.string()};
    }
    return std::nullopt;
}

std::vector<nlohmann::json> MetadataHelper::run(const std::vector<std::string>& arguments,
                                                std::chrono::duration<double> timeout) const {
    platform::ProcessOptions options;
    options.program = url;
    options.arguments = arguments;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    platform::Process child(std::move(options));
    if (!child.start()) {
        const int code = child.wait().launchError;
        throw posixError(code, "Nu pot porni " + url);
    }
    {
        std::lock_guard lock(slotLock);
        slot = &child;
    }
    const platform::ProcessResult result = child.wait();
    {
        std::lock_guard lock(slotLock);
        if (slot == &child) slot = nullptr;
    }
    auto objects = parseExtractorOutput(result.standardOutput);
    if (!objects.empty()) return objects;
    const int status = result.termSignal != 0 ? result.termSignal : result.exitStatus;
    if (status == 0) return objects;
    const std::string message = trimmed(replacingInvalidUTF8(result.standardError));
    throw TransferIssueError(message.empty() ? "helper exit " + std::to_string(status) : message);
}

void MetadataHelper::terminateRunning() {
    std::lock_guard lock(slotLock);
    if (slot) slot->terminate();
}

}  // namespace tallyport
