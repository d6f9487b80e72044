#include "Tallyport/records/MHLWriter.h"

#include "Tallyport/core/UTF8.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/AtomicFile.h"
#include "platform/HostIdentity.h"
#include "platform/Paths.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tallyport {

namespace {

constexpr int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// A leftover of an earlier run is removed first, so O_EXCL never writes through a planted link.
platform::UniqueFd createFresh(const std::string& path) {
    ::unlink(path.c_str());
    return platform::UniqueFd(platform::openRetrying(path.c_str(), createFlags, 0644));
}

// The characters an XML 1.0 document may hold at all.
bool isXmlChar(char32_t cp) {
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    return cp != 0xFFFE && cp != 0xFFFF;
}

std::string element(std::string_view indent, std::string_view name, std::string_view value) {
    std::string line(indent);
    line.append("<").append(name).append(">").append(value).append("</").append(name).append(">\n");
    return line;
}

}  // namespace

MHLCreator MHLCreator::current() {
    return MHLCreator{platform::host::userFullName(), platform::paths::userName(), platform::host::computerName()};
}

std::unique_ptr<MHLWriter> MHLWriter::create(const std::string& path, VerificationModel model,
                                             const std::string& toolName, Date startedAt, Options options) {
    std::string hashElement;
    switch (model) {
        case VerificationModel::xxhash64: hashElement = "xxhash64be"; break;
        case VerificationModel::md5: hashElement = "md5"; break;
        case VerificationModel::sha1: hashElement = "sha1"; break;
        case VerificationModel::sha256:
        case VerificationModel::sha512:
        case VerificationModel::sizeOnly: return nullptr;
    }
    platform::UniqueFd part = createFresh(path + ".part");
    if (!part) return nullptr;
    return std::unique_ptr<MHLWriter>(
        new MHLWriter(path, std::move(hashElement), toolName, startedAt, std::move(options), std::move(part)));
}

MHLWriter::MHLWriter(std::string finalPath, std::string hashElement, std::string toolName, Date startedAt,
                     Options options, platform::UniqueFd partHandle)
    : finalPath_(std::move(finalPath)),
      partPath_(finalPath_ + ".part"),
      hashElement_(std::move(hashElement)),
      toolName_(std::move(toolName)),
      startedAt_(startedAt),
      options_(std::move(options)),
      partHandle_(std::move(partHandle)) {}

MHLWriter::~MHLWriter() = default;

bool MHLWriter::writeAll(int fd, std::string_view bytes) const {
    const platform::IoResult r = options_.write ? options_.write(fd, bytes.data(), bytes.size())
                                                : platform::writeFull(fd, bytes.data(), bytes.size());
    return r.error == 0 && r.bytes == bytes.size();
}

void MHLWriter::add(const std::string& relPath, std::int64_t size, std::optional<Date> modificationDate,
                    const std::string& hashHex, Date hashedAt) {
    if (!partHandle_ || hashHex.empty()) return;
    std::string entry = "  <hash>\n";
    entry += element("    ", "file", escape(relPath));
    entry += element("    ", "size", std::to_string(size));
    if (modificationDate) entry += element("    ", "lastmodificationdate", iso(*modificationDate));
    entry += element("    ", hashElement_, hashHex);
    entry += element("    ", "hashdate", iso(hashedAt));
    entry += "  </hash>\n";
    if (!writeAll(partHandle_.get(), entry)) entryWriteFailed_ = true;
    ++entryCount_;
}

std::optional<std::string> MHLWriter::close(Date finishedAt) {
    if (partHandle_) partHandle_.close();
    struct RemovePart {
        const std::string& path;
        ~RemovePart() { ::unlink(path.c_str()); }
    } removePart{partPath_};

    if (entryCount_ < 1) return std::nullopt;
    // A list that silently lacks a verified file would certify less than it seems to; none is
    // better than that.
    if (entryWriteFailed_) {
        StructuredLog::shared().log(LogLevel::warning, "mhl", "mhl.incomplete",
                                    "MHL nescris: o intrare nu a putut fi scrisă", options_.logJob,
                                    options_.logDest,
                                    LogFields{{"path", finalPath_}, {"entries", std::to_string(entryCount_)}});
        return std::nullopt;
    }

    const MHLCreator creator = options_.creator ? *options_.creator : MHLCreator::current();
    std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    header += "<hashlist version=\"1.1\">\n";
    header += "  <creatorinfo>\n";
    header += element("    ", "name", escape(creator.name));
    header += element("    ", "username", escape(creator.username));
    header += element("    ", "hostname", escape(creator.hostname));
    header += element("    ", "tool", escape(toolName_));
    header += element("    ", "startdate", iso(startedAt_));
    header += element("    ", "finishdate", iso(finishedAt));
    header += "  </creatorinfo>\n";

    const std::string temporary = finalPath_ + ".tmp";
    if (!writeFinal(header, temporary)) {
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    return finalPath_;
}

bool MHLWriter::writeFinal(const std::string& header, const std::string& temporary) {
    platform::UniqueFd out = createFresh(temporary);
    if (!out) return false;
    platform::UniqueFd in(platform::openRetrying(partPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return false;
    if (!writeAll(out.get(), header)) return false;

    std::vector<char> chunk(copyChunkSize);
    for (;;) {
        const platform::IoResult r = platform::readFull(in.get(), chunk.data(), chunk.size());
        if (r.error != 0) return false;
        if (r.bytes == 0) break;
        if (!writeAll(out.get(), std::string_view(chunk.data(), r.bytes))) return false;
        if (r.bytes < chunk.size()) break;
    }
    if (!writeAll(out.get(), "</hashlist>\n")) return false;

    if (platform::syncFile(out.get()) != 0) return false;
    if (out.close() != 0) return false;
    if (::rename(temporary.c_str(), finalPath_.c_str()) != 0) return false;

    // The new name is made durable where the volume allows it; a list already renamed is kept
    // even where the folder cannot be flushed.
    platform::syncFolder(std::filesystem::path(finalPath_).parent_path());
    return true;
}

std::string MHLWriter::iso(Date date) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text, n);
}

std::string MHLWriter::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decodeUTF8(text, i, cp);
        if (len == 0 || !isXmlChar(cp)) {
            appendUTF8(out, U'\uFFFD');
            i += len == 0 ? 1 : len;
            continue;
        }
        switch (cp) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // A reader turns a raw carriage return into a line feed; the reference keeps the name.
            case '\r': out += "&#13;"; break;
            default: out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace tallyport
