/*
 * Builds an XML list of file hashes in two stages: entries are appended to a part file while a job
 * runs, and close wraps them in a header and footer to form the final file. An entry's text passes
 * from entry through addEntries to the open part handle, and that handle being open is what lets
 * add, addEntries, withdraw and discard act. A failed write sets a flag instead of throwing, and
 * close reads the flag to refuse the list. Withdrawals are noted by entry position and applied at
 * close. The date helpers turn second counts into UTC text without calling the C library's
 * calendar functions.
 */
#include "Tallyport/records/MHLWriter.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/core/UTF8.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/AtomicFile.h"
#include "platform/HostIdentity.h"
#include "platform/Markup.h"
#include "platform/Paths.h"
#include "platform/UTF8.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tallyport {

namespace {

// The value goes in as given, so callers pass free text through escape first. The closing newline
// matters beyond layout: withdraw uses this whole line as its key and keptEntries cuts the part
// file at line ends.
std::string element(std::string_view indent, std::string_view name, std::string_view value) {
    std::string line(indent);
    line.append("<").append(name).append(">").append(value).append("</").append(name).append(">\n");
    return line;
}

// The proleptic Gregorian year, month and day of a count of days since 1970-01-01, for any
// count a file system can hold (the civil-from-days algorithm, exact over all of int64 / 86400).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Years are counted from 1 March, which puts the leap day at the end of a year. Day 0 becomes
// 719468, giving era 4, day of era 135080, year of era 369, day of year 306 and shifted month 10,
// which comes out as 1 January 1970.
CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    // An era is 400 years, or 146097 days. Division in C++ truncates toward zero, so negative
    // counts are lowered first: -1 gives era -1, and the day of the era stays within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives whole years. The last
    // term matters on the final day of an era: 146096 gives 145999 / 365 = 399, where without it
    // the result would be 400.
    const std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // From March on, the month lengths repeat in runs of five months with 153 days, so a linear
    // formula finds the month: 0 is March and 11 is February.
    const std::uint64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<unsigned>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// XML Schema's year: at least four digits; no year zero, so the year before 1 is "-0001".
std::string schemaYear(std::int64_t year) {
    const bool beforeCommonEra = year <= 0;
    // Years before 1 move by one because there is no year zero: -43 is shown as 44 and becomes
    // "-0044".
    const std::uint64_t shown = beforeCommonEra ? static_cast<std::uint64_t>(1 - year) : static_cast<std::uint64_t>(year);
    std::string digits = std::to_string(shown);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return beforeCommonEra ? "-" + digits : digits;
}

}  // namespace

MHLCreator MHLCreator::current() {
    return MHLCreator{platform::host::userFullName(), platform::paths::userName(), platform::host::computerName()};
}

std::unique_ptr<MHLWriter> MHLWriter::create(const std::string& path, VerificationModel model,
                                             const std::string& toolName, Date startedAt, Options options) {
    // The model is settled before any file is touched, so an unsupported one returns without
    // leaving a part file behind.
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
    platform::FdResult part =
        options.folder
            ? platform::createFreshAt(options.folder->get(), std::filesystem::path(path).filename().string() + ".part")
            : platform::createFresh(path + ".part");
    if (!part.fd) return nullptr;
    // The constructor is private, so std::make_unique cannot reach it. Options are moved only
    // here, after the folder in them has been used to create the part file.
    return std::unique_ptr<MHLWriter>(
        new MHLWriter(path, std::move(hashElement), toolName, startedAt, std::move(options), std::move(part.fd)));
}

// partPath_ is built from the member finalPath_, since the parameter has been moved from by then.
// This relies on finalPath_ being declared before partPath_ in the class.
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

// Goes together with nameThere: a folder descriptor takes a bare file name, while AT_FDCWD takes
// the path as given. Mixing the two would look for the file in the wrong place.
int MHLWriter::folderFd() const { return options_.folder ? options_.folder->get() : AT_FDCWD; }

std::string MHLWriter::nameThere(const std::string& path) const {
    return options_.folder ? std::filesystem::path(path).filename().string() : path;
}

// A short write counts as a failure even when no error is reported, because a partly written entry
// would spoil the list.
bool MHLWriter::writeAll(int fd, std::string_view bytes) const {
    const platform::IoResult r = options_.write ? options_.write(fd, bytes.data(), bytes.size())
                                                : platform::writeFull(fd, bytes.data(), bytes.size());
    return r.error == 0 && r.bytes == bytes.size();
}

void MHLWriter::add(const std::string& relPath, std::int64_t size, std::optional<FileDate> modificationDate,
                    const std::string& hashHex, Date hashedAt) {
    if (!partHandle_ || hashHex.empty()) return;
    addEntries(entry(relPath, size, modificationDate, hashHex, hashedAt), 1);
}

// The file line comes out exactly as withdraw builds it, with the same indent, element name and
// escaping. Changing one without the other would stop withdrawals from finding their entries.
std::string MHLWriter::entry(const std::string& relPath, std::int64_t size, std::optional<FileDate> modificationDate,
                             const std::string& hashHex, Date hashedAt) const {
    std::string entry = "  <hash>\n";
    entry += element("    ", "file", escape(relPath));
    // Comments are outside the list's content model, so the entry stays valid; hex digits and
    // spaces never form the "--" a comment may not hold.
    if (!holdsExactly(relPath)) {
        entry += "    <!-- numele nu poate fi scris exact în MHL; octeții lui (hex): " + unicode::bytesInHex(relPath) + " -->\n";
    }
    entry += element("    ", "size", std::to_string(size));
    if (modificationDate) entry += element("    ", "lastmodificationdate", iso(*modificationDate));
    entry += element("    ", hashElement_, hashHex);
    entry += element("    ", "hashdate", iso(hashedAt));
    entry += "  </hash>\n";
    return entry;
}

// The count must equal the number of entry blocks in the text, since keptEntries numbers the
// blocks by position and compares those numbers with counts taken here.
void MHLWriter::addEntries(std::string_view entries, std::int64_t count) {
    if (!partHandle_ || count < 1) return;
    if (!writeAll(partHandle_.get(), entries)) entryWriteFailed_ = true;
    // Raised even when the write failed, so that close gets past its check for an empty list and
    // logs the loss instead of returning silently.
    entryCount_ += count;
}

void MHLWriter::withdraw(const std::string& relPath) {
    if (!partHandle_) return;
    // The stored count is also the index the next entry will get. A second withdrawal of a name
    // overwrites the first: withdrawn at 3, added again as index 3, then withdrawn at 4, both
    // copies fall below the limit.
    withdrawn_.insert_or_assign(element("    ", "file", escape(relPath)), entryCount_);
}

// Reads the whole part file into memory, then copies over the blocks that stay. On a read error it
// returns before entryCount_ is changed, so close still sees entries and reports the failure.
int MHLWriter::keptEntries(int part, std::string& kept) {
    std::string all;
    std::vector<char> chunk(copyChunkSize);
    for (;;) {
        const platform::IoResult r = platform::readFull(part, chunk.data(), chunk.size());
        if (r.error != 0) return r.error;
        all.append(chunk.data(), r.bytes);
        // A short read marks the end of the file. A file of exactly one chunk needs a second read,
        // which returns no bytes.
        if (r.bytes < chunk.size()) break;
    }
    // Each entry is the block `entry` made: "  <hash>\n", its elements one a line, "  </hash>\n".
    constexpr std::string_view end = "  </hash>\n";
    std::int64_t index = 0, dropped = 0;
    for (std::size_t at = 0; at < all.size(); ++index) {
        const std::size_t close = all.find(end, at);
        // Text after the last end marker is taken as one final block, so the position moves
        // forward on each pass and the loop ends. Escaped names hold no "<" and cannot imitate the
        // marker.
        const std::size_t next = close == std::string::npos ? all.size() : close + end.size();
        const std::string_view block(all.data() + at, next - at);
        const std::size_t file = block.find("\n    <file>");
        const std::size_t line = file == std::string_view::npos ? file : block.find('\n', file + 1);
        bool keep = true;
        if (line != std::string_view::npos) {
            // The piece starts after the newline found before the indent and includes the newline
            // that ends the line, which is the form of the keys in withdrawn_.
            const auto found = withdrawn_.find(std::string(block.substr(file + 1, line - file)));
            // Entries at or past the recorded count were added after the withdrawal and stay. With
            // a, b, a withdrawn at 2, and a added again, indexes 0, 1 and 2 give dropped, kept,
            // kept, and the count goes from 3 to 2.
            keep = found == withdrawn_.end() || index >= found->second;
        }
        if (keep) {
            kept.append(block);
        } else {
            ++dropped;
        }
        at = next;
    }
    entryCount_ -= dropped;
    return 0;
}

// Closing the part handle comes first, as it may reveal a late write error and it turns later add,
// withdraw and discard calls into no-ops. The checks then run in order: withdrawals, empty list,
// lost entries, final write.
std::optional<std::string> MHLWriter::close(Date finishedAt) {
    // A write of the part file that failed late shows at its close: the list would lack entries.
    if (partHandle_ && partHandle_.close() != 0) entryWriteFailed_ = true;
    // The destructor removes the part file on whichever return is taken, after the final file has
    // been assembled from it.
    struct RemovePart {
        int folder;
        std::string name;
        ~RemovePart() { ::unlinkat(folder, name.c_str(), 0); }
    } removePart{folderFd(), nameThere(partPath_)};
    // Withdrawn entries are left out before anything is counted: a list of none is no list.
    std::optional<std::string> kept;
    // Without withdrawals kept stays empty, and the entries are later copied chunk by chunk
    // instead of being held in memory.
    if (!withdrawn_.empty() && entryCount_ > 0 && !entryWriteFailed_) {
        platform::UniqueFd part(openPart());
        kept.emplace();
        if (!part || keptEntries(part.get(), *kept) != 0) entryWriteFailed_ = true;
    }

    // Also reached when withdrawals removed the last entry. That is a normal outcome, so nothing
    // is logged.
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

    // Filtered entries come from memory, others straight from the part file. Both ways return 0 or
    // an errno, which goes into the log record.
    if (const int code = kept ? writeFinalFrom(header, *kept) : writeFinal(header); code != 0) {
        StructuredLog::shared().log(LogLevel::warning, "mhl", "mhl.writeFailed",
                                    "MHL nescris: lista finală nu a putut fi scrisă", options_.logJob, options_.logDest,
                                    LogFields{{"path", finalPath_}, {"entries", std::to_string(entryCount_)}},
                                    LogError(posixError(code, "MHL nescris")));
        return std::nullopt;
    }
    return finalPath_;
}

void MHLWriter::discard() {
    if (!partHandle_) return;
    const std::string name = nameThere(partPath_);
    struct stat mine {}, there {};
    bool same = false;
    {
        const platform::DiskCall call;
        // Device and inode together identify a file, and AT_SYMLINK_NOFOLLOW compares a link
        // itself instead of its target. The comparison is made while the handle is open, because
        // an open file's inode number cannot be given to a new file.
        same = ::fstat(partHandle_.get(), &mine) == 0 &&
               ::fstatat(folderFd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == there.st_dev &&
               mine.st_ino == there.st_ino;
    }
    (void)partHandle_.close();
    if (!same) return;
    const platform::DiskCall call;
    (void)::unlinkat(folderFd(), name.c_str(), 0);
}

// O_NOFOLLOW makes the open fail if the name has become a symbolic link. An open interrupted by a
// signal is tried again, and other errors leave errno for writeFinal to return.
int MHLWriter::openPart() const {
    if (!options_.folder) return platform::openRetrying(partPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const platform::DiskCall call;
    for (;;) {
        const int fd = ::openat(folderFd(), nameThere(partPath_).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int MHLWriter::writeFinalFrom(const std::string& header, const std::string& entries) {
    platform::AtomicWriteOptions atomic;
    // The temporary lies in the same folder as the final file, since a rename cannot cross file
    // systems.
    atomic.temporary = nameThere(finalPath_) + ".tmp";
    atomic.io.write = options_.write;
    platform::AtomicFile out = options_.folder ? platform::AtomicFile(folderFd(), nameThere(finalPath_), atomic)
                                               : platform::AtomicFile(finalPath_, atomic);
    // A failed write is kept by `out` and is what commit reports.
    out.write(header);
    out.write(entries);
    out.write("</hashlist>\n");
    const platform::AtomicWriteResult written = out.commit();
    return written.ok() ? 0 : written.error;
}

int MHLWriter::writeFinal(const std::string& header) {
    platform::UniqueFd in(openPart());
    // errno is read at once, before another call can change it.
    if (!in) return errno;
    platform::AtomicWriteOptions atomic;
    atomic.temporary = nameThere(finalPath_) + ".tmp";
    atomic.io.write = options_.write;
    platform::AtomicFile out = options_.folder ? platform::AtomicFile(folderFd(), nameThere(finalPath_), atomic)
                                               : platform::AtomicFile(finalPath_, atomic);
    // A failed write is kept by `out` and is what commit reports.
    out.write(header);
    std::vector<char> chunk(copyChunkSize);
    for (;;) {
        const platform::IoResult r = platform::readFull(in.get(), chunk.data(), chunk.size());
        // Leaves before commit, so a part file that could not be read to its end does not become a
        // list that looks complete.
        if (r.error != 0) return r.error;
        if (r.bytes == 0) break;
        // Stopping here saves pointless reading; the error still comes back through commit.
        if (!out.write(chunk.data(), r.bytes)) break;
        if (r.bytes < chunk.size()) break;
    }
    out.write("</hashlist>\n");
    // The list is complete once renamed; a folder that cannot be flushed afterwards does not undo
    // that, as with the copies' own names where a volume cannot flush folders.
    const platform::AtomicWriteResult written = out.commit();
    return written.ok() ? 0 : written.error;
}

// Rounds down instead of toward zero: half a second before 1970 becomes 23:59:59 of the day
// before, not midnight of 1 January.
std::string MHLWriter::iso(Date date) { return iso(std::chrono::floor<std::chrono::seconds>(date)); }

std::string MHLWriter::iso(FileDate date) {
    const std::int64_t seconds = date.time_since_epoch().count();
    // Floor division, so that a moment before 1970 falls on its own day.
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    // For -1 second the division gives day 0 and remainder -1, corrected here to day -1 and second
    // 86399, which prints as 1969-12-31T23:59:59Z.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    const CivilDate civil = civilFromDays(days);
    char time[32];
    // This part has a fixed length of 16 characters, so the buffer is large enough. The year,
    // whose length varies, is put in front separately.
    std::snprintf(time, sizeof time, "-%02u-%02uT%02d:%02d:%02dZ", civil.month, civil.day,
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay % 3600 / 60),
                  static_cast<int>(secondOfDay % 60));
    return schemaYear(civil.year) + time;
}

MHLWriter::FileDate MHLWriter::fileDate(const struct timespec& modified) {
    // tv_nsec is never negative, so the seconds are already the floor of the moment.
    return FileDate(std::chrono::seconds(static_cast<std::int64_t>(modified.tv_sec)));
}

// Walks the name one code point at a time and stops at the first that would not survive. A decoded
// length of 0 marks invalid UTF-8 and must end the loop, as the position would not move. An empty
// name passes.
bool MHLWriter::holdsExactly(std::string_view name) {
    std::size_t at = 0;
    while (at < name.size()) {
        char32_t cp = 0;
        const std::size_t length = platform::decodeUTF8(name, at, cp);
        if (length == 0) return false;
        // XML 1.0's characters; a carriage return is written as a reference and comes back.
        if (cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) return false;
        if (cp == 0xFFFE || cp == 0xFFFF) return false;
        at += length;
    }
    return true;
}

// Shared by entry and withdraw, so a name takes the same form in the part file and in the
// withdrawal key.
std::string MHLWriter::escape(std::string_view text) {
    return platform::escapeMarkup(text, platform::MarkupDialect::xml);
}

}  // namespace tallyport
