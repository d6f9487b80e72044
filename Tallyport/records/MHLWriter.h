#pragma once

#include "Tallyport/core/VerificationModel.h"
#include "platform/Fd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallyport {

// The person and computer named in a hash list's creator block.
struct MHLCreator {
    std::string name;      // full name of the logged-in user
    std::string username;  // login name
    std::string hostname;  // the computer's display name, else its network host name

    static MHLCreator current();
};

// Writes one media hash list (MHL 1.1) for one destination of a job. Entries are streamed to a
// part file beside the final file; the final file is assembled at close, under a temporary
// name, flushed and renamed, so nothing carries the final name unless it is complete.
// Owned by one destination and used only from the job worker's thread; holds no lock.
class MHLWriter {
public:
    using Date = std::chrono::system_clock::time_point;
    // A file's modification date in whole seconds: a count of seconds reaches every date a file
    // system can hold, where a count of nanoseconds overflows before 1678 and after 2262.
    using FileDate = std::chrono::sys_seconds;
    using WriteFunction = std::function<platform::IoResult(int fd, const void* data, std::size_t size)>;

    struct Options {
        // The creator block; absent: the current user and computer, read when the list is closed.
        std::optional<MHLCreator> creator;
        // Every write of the part file and the final file goes through here (platform::writeFull
        // when absent), so a test can make a disk fill up.
        WriteFunction write;
        // The job and destination named in the warning record of a list that was not written.
        std::optional<std::string> logJob;
        std::optional<std::string> logDest;
        // The open folder the list is written in: the path given names a file in it (its last
        // component), and the part file, the temporary and the list go there by this descriptor,
        // whatever the folder's path leads to by then. None: by path.
        std::shared_ptr<const platform::UniqueFd> folder;
    };

    static constexpr std::size_t copyChunkSize = 262'144;

    // No writer for sha256, sha512 and size only, nor when the part file cannot be created.
    static std::unique_ptr<MHLWriter> create(const std::string& path, VerificationModel model,
                                             const std::string& toolName, Date startedAt,
                                             Options options = {});
    ~MHLWriter();
    MHLWriter(const MHLWriter&) = delete;
    MHLWriter& operator=(const MHLWriter&) = delete;

    // Appends one entry; nothing when closed or when `hashHex` is empty. A name the list cannot
    // hold exactly (see `holdsExactly`) is written with U+FFFD and its entry carries a comment
    // with the name's bytes in hex, so that a verifier's missing file is explained and two such
    // names never look like one entry.
    void add(const std::string& relPath, std::int64_t size, std::optional<FileDate> modificationDate,
             const std::string& hashHex, Date hashedAt);
    // The text `add` writes for one entry; reads nothing that changes, so any thread may make it.
    std::string entry(const std::string& relPath, std::int64_t size, std::optional<FileDate> modificationDate,
                      const std::string& hashHex, Date hashedAt) const;
    // Appends `count` entries made by `entry`, laid end to end, in one write; nothing when closed.
    // A failed write loses them all, and close then yields no list, as for one lost entry.
    void addEntries(std::string_view entries, std::int64_t count);
    // The entries added so far for `relPath` certify a copy no longer at its name (its folder was
    // moved or replaced): the list leaves them out, and keeps any added later.
    void withdraw(const std::string& relPath);
    // The final path when the list was written; none when no entry was added, an entry could not
    // be written, or the final file could not be made. The part file is removed in every case.
    [[nodiscard]] std::optional<std::string> close(Date finishedAt);
    // Gives the list up unwritten: the part file is removed while its name is still the file this
    // writer made (one put in its place is left alone). Nothing once closed.
    void discard();

    // The entries added, less those withdrawn once the list is closed.
    std::int64_t entryCount() const { return entryCount_; }
    // An entry was lost on its way to the part file; close then yields no list.
    bool entryWriteFailed() const { return entryWriteFailed_; }
    const std::string& finalPath() const { return finalPath_; }
    const std::string& partPath() const { return partPath_; }
    const std::string& hashElement() const { return hashElement_; }

    // ISO 8601 in UTC, whole seconds, trailing "Z" (20 characters for the years 1 to 9999; a
    // later year has more digits, an earlier one a "-" in XML Schema's form).
    static std::string iso(Date date);
    static std::string iso(FileDate date);
    // The modification date of a file's attributes (its nanoseconds dropped).
    static FileDate fileDate(const struct timespec& modified);
    // Whether `name` comes back byte for byte from the list: valid UTF-8 of characters that XML
    // can carry.
    static bool holdsExactly(std::string_view name);
    // The five XML characters as entities; bytes that are not valid UTF-8, and characters XML
    // cannot carry, become U+FFFD.
    static std::string escape(std::string_view text);

private:
    MHLWriter(std::string finalPath, std::string hashElement, std::string toolName, Date startedAt,
              Options options, platform::UniqueFd partHandle);
    bool writeAll(int fd, std::string_view bytes) const;
    // The folder the files are reached from (AT_FDCWD without one) and a file's name there.
    int folderFd() const;
    std::string nameThere(const std::string& path) const;
    // The part file opened for reading; -1 with errno set when it cannot be.
    int openPart() const;
    // Header, the part file's entries and the footer, through an atomic replacement of the final
    // path with the temporary "<final>.tmp". 0, or the errno of the step that failed.
    int writeFinal(const std::string& header);
    // The part file's entries without the withdrawn ones (`entryCount_` then counts those kept).
    // 0, or the errno of the read.
    int keptEntries(int part, std::string& kept);
    // `writeFinal` with the entries given.
    int writeFinalFrom(const std::string& header, const std::string& entries);

    std::string finalPath_;
    std::string partPath_;
    std::string hashElement_;
    std::string toolName_;
    Date startedAt_;
    Options options_;
    platform::UniqueFd partHandle_;
    std::int64_t entryCount_ = 0;
    bool entryWriteFailed_ = false;
    // By an entry's file line as `entry` writes it: how many entries had been added when it was
    // withdrawn (the later ones stay).
    std::map<std::string, std::int64_t> withdrawn_;
};

}  // namespace tallyport
