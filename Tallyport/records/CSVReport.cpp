#include "Tallyport/records/CSVReport.h"

#include "Tallyport/core/UTF8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <utility>

namespace tallyport {

std::string CSVReport::head() { return std::string("\xEF\xBB\xBF") + std::string(header); }

std::string CSVReport::field(std::string_view field) {
    // The file declares UTF-8 with its byte-order mark: a name's bytes that are not UTF-8 would
    // make it unreadable to a strict reader, so they are written as U+FFFD (the start warned).
    std::string text = replacingInvalidUTF8(field);
    // A spreadsheet runs a cell that begins like this as a formula: a name such as
    // "=HYPERLINK(...).MOV" would become a link or a computation. The apostrophe makes it text.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        text.insert(0, 1, '\'');
    }
    // A bare CR splits a row for most readers, so it is quoted like a line feed.
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string CSVReport::line(const ReportRow& row) {
    // A name that is not UTF-8 is written with U+FFFD, so two names differing only there would
    // read alike: its bytes go into the error cell, as the MHL puts them in a comment.
    std::string error = row.error;
    if (!unicode::isValidUtf8(row.file)) {
        if (!error.empty()) error += " — ";
        error += "numele nu poate fi scris exact în CSV; octeții lui (hex): " + unicode::bytesInHex(row.file);
    }
    return field(row.file) + "," + std::to_string(row.sizeBytes) + "," + field(row.srcHash) + "," +
           field(row.dstHash) + "," + field(row.status.text()) + "," + field(error) + "\n";
}

int CSVReport::create(const std::string& path) {
    platform::FdResult created = platform::createFresh(path);
    if (!created.fd) return created.error;
    handle_ = std::move(created.fd);
    path_ = path;
    incomplete_ = false;
    wholeLength_ = 0;
    return 0;
}

int CSVReport::createAt(int folder, const std::string& name, const std::string& path) {
    platform::FdResult created = platform::createFreshAt(folder, name);
    if (!created.fd) return created.error;
    handle_ = std::move(created.fd);
    path_ = path;
    incomplete_ = false;
    wholeLength_ = 0;
    return 0;
}

int CSVReport::append(std::string_view text) {
    const std::string whole(text);
    return append(std::span<const std::string>(&whole, 1));
}

int CSVReport::append(std::span<const std::string> rows) {
    if (!handle_ || incomplete_ || rows.empty()) return 0;
    std::string joined;
    if (rows.size() > 1) {
        std::size_t size = 0;
        for (const auto& row : rows) size += row.size();
        joined.reserve(size);
        for (const auto& row : rows) joined += row;
    }
    const std::string_view text = rows.size() > 1 ? std::string_view(joined) : std::string_view(rows.front());
    const platform::IoResult written = platform::writeFull(handle_.get(), text.data(), text.size());
    if (written.error == 0) {
        wholeLength_ += static_cast<off_t>(text.size());
        return 0;
    }
    incomplete_ = true;
    // The rows the write took whole stay; the one it tore is cut off: a full disk takes part of a
    // row, and a reader would take the torn row for a file's record. Shrinking a file needs no
    // room; a file that cannot be cut back is removed rather than left torn, and is then a CSV
    // that was not written.
    std::size_t whole = 0;
    for (const auto& row : rows) {
        if (whole + row.size() > written.bytes) break;
        whole += row.size();
    }
    wholeLength_ += static_cast<off_t>(whole);
    if (written.bytes > whole && ::ftruncate(handle_.get(), wholeLength_) != 0) {
        handle_.close();
        if (path_) static_cast<void>(::unlink(path_->c_str()));
        path_.reset();
    }
    return written.error;
}

int CSVReport::dropRows(int folder, const std::set<std::string>& files, const platform::FlushPrimitives& flush) {
    if (!handle_ || incomplete_ || files.empty() || !path_) return 0;
    const auto failed = [this](int code) {
        incomplete_ = true;
        return code;
    };
    const std::string name = std::filesystem::path(*path_).filename().string();
    // The file read is the one written: its name in the folder it was made in.
    platform::UniqueFd in;
    {
        const platform::DiskCall call;
        in.reset(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!in) return failed(errno);
    struct stat written {
    }, read{};
    if (::fstat(handle_.get(), &written) != 0 || ::fstat(in.get(), &read) != 0) return failed(errno);
    if (written.st_dev != read.st_dev || written.st_ino != read.st_ino) return failed(ESTALE);
    std::string all(static_cast<std::size_t>(wholeLength_), '\0');
    const platform::IoResult got = platform::preadFull(in.get(), all.data(), all.size(), 0);
    if (got.error != 0) return failed(got.error);
    all.resize(got.bytes);
    std::set<std::string> dropped;
    for (const auto& file : files) dropped.insert(field(file));
    // Rows end at a line feed outside quotes; a row's first field ends at its first comma outside
    // quotes. The head (the mark and the header) is the first row, and stays.
    std::string kept;
    kept.reserve(all.size());
    bool quoted = false, first = true;
    std::size_t rowStart = 0, fieldEnd = std::string::npos;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const char c = all[i];
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == ',' && fieldEnd == std::string::npos) fieldEnd = i;
        if (c != '\n') continue;
        const std::string_view row(all.data() + rowStart, i + 1 - rowStart);
        const bool drop = !first && fieldEnd != std::string::npos &&
                          dropped.contains(std::string(all.data() + rowStart, fieldEnd - rowStart));
        if (!drop) kept.append(row);
        first = false;
        rowStart = i + 1;
        fieldEnd = std::string::npos;
    }
    kept.append(all, rowStart, std::string::npos);
    const std::string temporary = "." + name + ".tmp";
    platform::UniqueFd out;
    {
        const platform::DiskCall call;
        (void)::unlinkat(folder, temporary.c_str(), 0);
        out.reset(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
    if (!out) return failed(errno);
    const auto removeTemporary = [&] {
        const platform::DiskCall call;
        (void)::unlinkat(folder, temporary.c_str(), 0);
    };
    const platform::IoResult put = platform::writeFull(out.get(), kept.data(), kept.size());
    if (put.error != 0) {
        removeTemporary();
        return failed(put.error);
    }
    if (const platform::FlushResult flushed = platform::flushFile(out.get(), flush); !flushed.ok()) {
        removeTemporary();
        return failed(flushed.error != 0 ? flushed.error : EIO);
    }
    int renamed = 0;
    {
        const platform::DiskCall call;
        renamed = ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
    }
    if (renamed != 0) {
        removeTemporary();
        return failed(renamed);
    }
    static_cast<void>(platform::flushOpenFolder(folder, flush));
    handle_ = std::move(out);
    wholeLength_ = static_cast<off_t>(kept.size());
    return 0;
}

CSVReport::Closed CSVReport::close(const platform::FlushPrimitives& flush) {
    Closed closed;
    if (!handle_) return closed;
    if (!incomplete_) {
        const platform::FlushResult flushed = platform::flushFile(handle_.get(), flush);
        if (!flushed.ok()) {
            incomplete_ = true;
            closed.failedFlush = flushed;
        }
    }
    // A delayed write error can surface only here.
    if (const int code = handle_.close(); code != 0 && !incomplete_) {
        incomplete_ = true;
        closed.closeError = code;
    }
    return closed;
}

void CSVReport::abandon() {
    handle_.close();
    path_.reset();
}

}  // namespace tallyport
