#pragma once

#include "Tallyport/core/ReportRow.h"
#include "Tallyport/localisation/Catalogue.h"
#include "Tallyport/localisation/L.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallyport {

class ReportLogo;

// The language a delivery report is written in; its raw values are "ro", "en", "es".
enum class ReportLang { ro, en, es };

std::string_view rawValue(ReportLang lang);
// Exactly "ro", "en" or "es" (case-sensitive); nothing for any other text.
std::optional<ReportLang> reportLangFromRaw(std::string_view raw);
// A job's report language, which it fixes at its start (Romanian when it is none of the three).
ReportLang reportLangOf(AppLanguage language);

// An opaque sRGB colour of the report palette, components 0…1.
struct ReportColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const ReportColor&) const = default;
};

// The report's eight fixed colours; the HTML style sheet uses the same ones in hexadecimal.
struct TPReportPalette {
    static const ReportColor& ink();
    static const ReportColor& dim();
    static const ReportColor& rule();
    static const ReportColor& band();
    static const ReportColor& amber();
    static const ReportColor& ok();
    static const ReportColor& warn();
    static const ReportColor& fail();
};

// The report's own text table: key -> its texts indexed by ReportLang. Built once, immutable,
// safe to read from any thread.
class ReportStrings {
public:
    explicit ReportStrings(std::span<const CatalogueRow> rows);
    // The row of `key`, or null.
    const CatalogueRow* find(std::string_view key) const;
    std::size_t size() const { return rows_.size(); }
    // The keys in the table's stored order.
    const std::vector<std::string_view>& keys() const { return keys_; }

private:
    std::unordered_map<std::string_view, const CatalogueRow*> rows_;
    std::vector<std::string_view> keys_;
};

// The rows of the report text table, generated at build time from DeliveryReportTexts.tsv.
std::span<const CatalogueRow> deliveryReportTextRows();

// The status cell of one file row.
struct ReportStatus {
    std::string text;
    std::string kind;  // "ok", "warn", "skip" or "fail"
    bool operator==(const ReportStatus&) const = default;
};

// What writePDF gives back: ok, or not written and why.
struct [[nodiscard]] ReportWriteResult {
    bool ok = false;
    std::optional<std::string> error;
};

// The delivery report of one destination of a finished job: a plain value, built once by the
// engine and rendered as HTML and as PDF. Immutable once built; the renderers only read it.
struct DeliveryReport {
    using TimePoint = std::chrono::system_clock::time_point;
    using MediaLine = std::function<std::optional<std::string>(const ReportRow&)>;

    ReportLang lang = ReportLang::ro;
    std::string appVersion;
    TimePoint generatedAt = std::chrono::system_clock::now();
    std::string folderName;
    std::string sourceName;
    std::string destination;
    std::string project;
    std::string card;
    std::string client;
    std::string operatorName;
    std::string camera;
    std::string notes;
    std::string logoPath;  // carried, never read by the renderers (the logo comes as an argument)
    TimePoint startedAt = generatedAt;
    TimePoint finishedAt = generatedAt;
    // The job's duration as measured on the monotonic clock; absent: from startedAt to
    // finishedAt. The wall times are shown as they were taken, and the wall clock may have been
    // set while the job ran.
    std::optional<std::chrono::nanoseconds> elapsed;
    std::string verification;
    int copyCount = 1;
    // The job's other destinations on this destination's disk: not copies of their own, since a
    // disk that fails takes them all. Empty when every copy is on a disk of its own.
    std::vector<std::string> sameDiskDestinations;
    int okCount = 0;
    int skipCount = 0;
    int failCount = 0;
    int recoveredCount = 0;
    std::int64_t bytesConfirmed = 0;
    bool cancelled = false;
    std::optional<std::string> mhlFile;
    std::optional<std::string> csvFile;
    std::string jobID;
    std::vector<ReportRow> rows;
    MediaLine mediaLine;  // empty: no media lines

    // The process-wide text table.
    static const ReportStrings& strings();

    // The key's text in `lang`, else its Romanian text, else the key itself.
    std::string t(std::string_view key) const;

    // "verified", "verifiedWithWarnings", "failed" or "cancelled".
    std::string verdict() const;
    std::string verdictTitle() const;
    std::string verdictHelp() const;
    // "✓", "!", "✕" or "–".
    std::string verdictSymbol() const;
    const ReportColor& verdictColor() const;

    ReportStatus statusText(const RowStatus& status) const;
    // Two lines (shortened hash, line feed, comparison text), or "—" alone.
    std::string checksumText(const ReportRow& row) const;
    // Decimal units ("999 B", "1.5 GB"); the decimal separator follows `lang`.
    std::string bytes(std::int64_t count) const;
    // Thousands separated by "," (en) or "." (ro, es).
    std::string grouped(std::int64_t count) const;
    // "yyyy-MM-dd HH:mm:ss +hh:mm" in the system's current time zone, the same in every language.
    std::string date(TimePoint moment) const;
    // "HH:mm:ss" of `elapsed`, else from startedAt to finishedAt; hours are not wrapped.
    std::string duration() const;
    std::vector<std::pair<std::string, std::string>> detailFields() const;
    std::vector<std::pair<std::string, std::string>> summaryFields() const;
    // The warning that this copy shares its disk with `sameDiskDestinations`, or nothing.
    std::optional<std::string> sameDiskNotice() const;
    // okCount + skipCount + failCount.
    std::int64_t totalFiles() const;
    // The media line of a row, or nothing when there is no function or it gives an empty text.
    std::optional<std::string> mediaLineFor(const ReportRow& row) const;

    static const ReportColor& color(std::string_view kind);
    // The symbol shown before a status text: "✓", "!", "–" or "✕".
    static std::string_view kindSymbol(std::string_view kind);

    // The whole report as one self-contained HTML document.
    std::string html(const std::optional<std::string>& logoDataURI) const;

    // Draws the report as an A4 PDF at `path`. The document is drawn into a temporary beside
    // `path` and renamed over it only once complete; on failure nothing carries the final name
    // and the result says why.
    ReportWriteResult writePDF(const std::string& path, const ReportLogo* logo) const;
    // The same as `name` in the open folder `folder`, by that descriptor whatever the folder's path
    // leads to by then; `path` names the file in the result's texts.
    ReportWriteResult writePDFAt(int folder, const std::string& name, const std::string& path,
                                 const ReportLogo* logo) const;
};

namespace HTMLReport {
// "data:<type>;base64,<bytes>" of the file, or nothing for an empty path, an unreadable file
// or one larger than 3 MiB.
std::optional<std::string> logoDataURI(const std::string& path);
// The report's escaping: & < > and the double quote; the apostrophe stays. Characters hidden in
// a name become visible marks ("⟨U+202E⟩"), line feeds excepted (shownLines).
std::string escape(std::string_view text);
// A name or a user's text, escaped, in an element of its own whose direction is its own: no
// name reorders the text around it.
std::string isolated(std::string_view text);
// The same for a person's text of several lines (the notes): its line feeds stay line breaks.
std::string isolatedLines(std::string_view text);
}  // namespace HTMLReport

// Loads the drawing libraries and looks up every font style a report sets text in, on the calling
// thread: what the process's first report, or the rows laid out ahead of it, would wait for first
// (fonts found and sorted, the font library's own start). Waits only for a report being drawn.
void prepareReportTextSetting();

// While one lives (a job holds one until its last report is drawn), the PDF reports keep the text
// layouts they made for the next one; once the last goes, every layout kept goes with it.
class KeptReportLayouts {
public:
    KeptReportLayouts();
    ~KeptReportLayouts();
    KeptReportLayouts(const KeptReportLayouts&) = delete;
    KeptReportLayouts& operator=(const KeptReportLayouts&) = delete;

    // How many layouts are kept now.
    static std::size_t count();
};

// Lays out, on a thread of its own, the file rows a job's PDF reports will show, while the job still
// copies: a report drawn after finds them laid out, the same as it would lay them out itself (a
// layout is kept from one report to the next while a `KeptReportLayouts` lives; with none, rows
// laid out ahead are not kept). What is not reached by `stop`, the report lays out itself. It reads
// no file of the job; it waits only for a report being drawn.
class ReportRowsAhead {
public:
    explicit ReportRowsAhead(ReportLang lang);
    ~ReportRowsAhead();
    ReportRowsAhead(const ReportRowsAhead&) = delete;
    ReportRowsAhead& operator=(const ReportRowsAhead&) = delete;

    // The row a report will show at `index` (from 0) of its table; without its media line, which
    // is laid out with the report.
    void add(const ReportRow& row, std::size_t index);
    // Drops the rows not laid out yet; those being laid out go on, and are waited for as it goes.
    void stop();

private:
    struct Shared;
    static void layOut(Shared& shared, ReportLang lang);
    std::shared_ptr<Shared> shared_;
    std::jthread thread_;
};

// `tzset` frees the zone it read before as it reads TZ again, so the reports of several destinations
// written at once read the local time under this lock: the reports' dates, and cairo as it dates a
// PDF.
std::mutex& localTimeLock();

}  // namespace tallyport
