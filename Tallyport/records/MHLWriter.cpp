#include "Tallyport/records/MHLWriter.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/AtomicFile.h"
#include "platform/HostIdentity.h"
#include "platform/Markup.h"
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
    // A leftover of an earlier run is removed first, so nothing is written through a planted link.
    platform::FdResult part = platform::createFresh(path + ".part");
    if (!part.fd) return nullptr;
    return std::unique_ptr<MHLWriter>(
        new MHLWriter(path, std::move(hashElement), toolName, startedAt, std::move(options), std::move(part.fd)));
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
    // A write of the part file that failed late shows at its close: the list would lack entries.
    if (partHandle_ && partHandle_.close() != 0) entryWriteFailed_ = true;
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

    if (const int code = writeFinal(header); code != 0) {
        StructuredLog::shared().log(LogLevel::warning, "mhl", "mhl.writeFailed",
                                    "MHL nescris: lista finală nu a putut fi scrisă", options_.logJob, options_.logDest,
                                    LogFields{{"path", finalPath_}, {"entries", std::to_string(entryCount_)}},
                                    LogError(posixError(code, "MHL nescris")));
        return std::nullopt;
    }
    return finalPath_;
}

int MHLWriter::writeFinal(const std::string& header) {
    platform::UniqueFd in(platform::openRetrying(partPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return errno;
    platform::AtomicWriteOptions atomic;
    atomic.temporary = finalPath_ + ".tmp";
    atomic.io.write = options_.write;
    platform::AtomicFile out(finalPath_, atomic);
    // A failed write is kept by `out` and is what commit reports.
    out.write(header);
    std::vector<char> chunk(copyChunkSize);
    for (;;) {
        const platform::IoResult r = platform::readFull(in.get(), chunk.data(), chunk.size());
        if (r.error != 0) return r.error;
        if (r.bytes == 0) break;
        if (!out.write(chunk.data(), r.bytes)) break;
        if (r.bytes < chunk.size()) break;
    }
    out.write("</hashlist>\n");
    // The list is complete once renamed; a folder that cannot be flushed afterwards does not undo
    // that, as with the copies' own names where a volume cannot flush folders.
    const platform::AtomicWriteResult written = out.commit();
    return written.ok() ? 0 : written.error;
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
    return platform::escapeMarkup(text, platform::MarkupDialect::xml);
}

}  // namespace tallyport
