#pragma once

#include "Tallyport/core/ReportRow.h"
#include "platform/Fd.h"
#include "platform/Flush.h"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tallyport {

// A destination's CSV report: a byte-order mark and a header, then one line a file, written as
// each file is settled so that the rows recorded so far survive a crash. The words of its header
// and its status column are Romanian, whatever the interface speaks: crews' tools read them.
// Owned by one destination and used only from the job worker's thread; holds no lock.
class CSVReport {
public:
    static constexpr std::string_view header = "fisier,marime_bytes,verificare_sursa,verificare_destinatie,status,eroare\n";
    // What a new file starts with: UTF-8's byte-order mark, then the header.
    static std::string head();
    // One line (line feed included) of a row's six written fields.
    static std::string line(const ReportRow& row);
    static std::string field(std::string_view text);

    // How closing went: at most one of the two is set, the first thing that failed.
    struct [[nodiscard]] Closed {
        std::optional<platform::FlushResult> failedFlush;
        int closeError = 0;
    };

    // Creates the file afresh at `path` (a link planted under the name is removed, never followed)
    // and keeps it open for `append`; writes nothing yet. 0, or the errno of the creation.
    [[nodiscard]] int create(const std::string& path);
    // The same for `name` in the open folder `folder`, made there by that descriptor whatever the
    // folder's path leads to by then; `path` is the file's path as the reports name it.
    [[nodiscard]] int createAt(int folder, const std::string& name, const std::string& path);
    // 0, or the errno of the write. Text is in the file whole or not at all: a failed write is cut
    // back to where the text began (or, where that fails, the file is removed), and the file is
    // then incomplete and nothing more is written to it.
    [[nodiscard]] int append(std::string_view text);
    // Appends `rows` (each whole lines: a row, or the head) in one write; 0, or the errno of the
    // write. A failed write keeps the rows it wrote whole and cuts the file back to the end of the
    // last of them (or, where that fails, removes the file); the file is then incomplete.
    [[nodiscard]] int append(std::span<const std::string> rows);
    // Takes out every row written so far of a file in `files` (by its name as the first field):
    // the rows kept are written to a temporary beside the file in the open folder `folder` (the
    // folder it was created in), flushed and renamed over it, and the rows appended later go
    // there. 0, or the errno of the step that failed; the file is then incomplete.
    [[nodiscard]] int dropRows(int folder, const std::set<std::string>& files, const platform::FlushPrimitives& flush);
    // Flushes the file (unless it is already incomplete) and closes it; a failure makes it incomplete.
    Closed close(const platform::FlushPrimitives& flush);
    // Closes the file without a flush and forgets it, as if it had never been made.
    void abandon();

    bool isOpen() const { return static_cast<bool>(handle_); }
    // The file made, until it is abandoned.
    const std::optional<std::string>& path() const { return path_; }
    // A write, the flush or the close failed: the rows in the file are not all there.
    bool incomplete() const { return incomplete_; }

private:
    platform::UniqueFd handle_;
    std::optional<std::string> path_;
    bool incomplete_ = false;
    // The bytes of the text written whole so far.
    off_t wholeLength_ = 0;
};

}  // namespace tallyport
