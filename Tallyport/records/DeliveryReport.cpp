/*
 * Turns the counts, names, times and rows of one delivery into the texts, symbols and colours a
 * report shows; it returns values and writes no file. The counts and the cancelled flag give one
 * verdict word, from which the title, help text, symbol and colour are each derived. Wording goes
 * through one shared text table, looked up by key in the report's language with a fall back to
 * Romanian. The same language setting picks the number separators. Dates depend on the process's
 * time zone, which is read under a lock.
 */
#include "Tallyport/records/DeliveryReport.h"

#include "Tallyport/localisation/L.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <ctime>

namespace tallyport {

namespace {

// The enumerator's value is the column in a catalogue row's `texts`, so reordering the languages
// means reordering the columns with them.
constexpr std::size_t langIndex(ReportLang lang) { return static_cast<std::size_t>(lang); }

std::string trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The first `limit` code points of a UTF-8 text (a lone continuation byte counts as one), so a
// cut never splits a character.
std::string utf8Prefix(std::string_view text, std::size_t limit, bool& cut) {
    std::size_t points = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Tested before the next character is taken, so `cut` is set only when something is left
        // over: a text of exactly `limit` characters comes back whole.
        if (points == limit) {
            cut = true;
            return std::string(text.substr(0, i));
        }
        std::size_t step = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: 0xE2 starts a three-byte character.
        if (c >= 0xF0) step = 4;
        else if (c >= 0xE0) step = 3;
        else if (c >= 0xC0) step = 2;
        // A broken sequence ends before the first byte that does not continue it, so the character
        // after it is not swallowed: for E2 41 the step becomes 1 and "A" is counted on its own.
        for (std::size_t k = 1; k < step && i + k < text.size(); ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                step = k;
                break;
            }
        }
        i += step;
        ++points;
    }
    cut = false;
    return std::string(text);
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

// "%.1f" without the process locale: to_chars rounds the exact binary value like printf does.
std::string oneDecimal(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

// Two is the least width, not the greatest: 7 gives "07", 125 stays "125".
std::string twoDigits(long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02lld", value);
    return buffer;
}

}  // namespace

std::string_view rawValue(ReportLang lang) {
    switch (lang) {
        case ReportLang::ro: return "ro";
        case ReportLang::en: return "en";
        case ReportLang::es: return "es";
    }
    // Reached only by a value outside the enumerators; Romanian is the fallback here as it is in
    // `t`.
    return "ro";
}

// The inverse of `rawValue`, matched exactly: "EN" gives nothing, and the caller decides what then
// applies.
std::optional<ReportLang> reportLangFromRaw(std::string_view raw) {
    if (raw == "ro") return ReportLang::ro;
    if (raw == "en") return ReportLang::en;
    if (raw == "es") return ReportLang::es;
    return std::nullopt;
}

// ---- palette ----

const ReportColor& TPReportPalette::ink() { static const ReportColor c{0.10, 0.11, 0.13, 1.0}; return c; }
// Each colour is a local static, built at its first use and kept until the process ends, so the
// references handed on by `color` and `verdictColor` stay valid.
const ReportColor& TPReportPalette::dim() { static const ReportColor c{0.36, 0.39, 0.44, 1.0}; return c; }
const ReportColor& TPReportPalette::rule() { static const ReportColor c{0.84, 0.85, 0.87, 1.0}; return c; }
const ReportColor& TPReportPalette::band() { static const ReportColor c{0.965, 0.97, 0.975, 1.0}; return c; }
const ReportColor& TPReportPalette::amber() { static const ReportColor c{0.72, 0.41, 0.12, 1.0}; return c; }
const ReportColor& TPReportPalette::ok() { static const ReportColor c{0.12, 0.48, 0.27, 1.0}; return c; }
const ReportColor& TPReportPalette::warn() { static const ReportColor c{0.60, 0.38, 0.00, 1.0}; return c; }
const ReportColor& TPReportPalette::fail() { static const ReportColor c{0.71, 0.14, 0.09, 1.0}; return c; }

// ---- texts ----

ReportStrings::ReportStrings(std::span<const CatalogueRow> rows) {
    // The first row with a key wins; a later duplicate changes neither the map nor `keys_`, which
    // keeps the catalogue's order. The map holds pointers to the rows, so the catalogue must
    // outlive this table.
    for (const CatalogueRow& row : rows) {
        if (row.key.empty()) continue;
        if (rows_.emplace(row.key, &row).second) keys_.push_back(row.key);
    }
}

const CatalogueRow* ReportStrings::find(std::string_view key) const {
    const auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : it->second;
}

// Built once, at the first call, and shared by the reports of every language, since each row
// carries all its languages.
const ReportStrings& DeliveryReport::strings() {
    static const ReportStrings table(deliveryReportTextRows());
    return table;
}

// An empty translation falls back to the Romanian text, and an unknown key or a row without either
// shows the key itself, so a gap in the catalogue is visible in the report rather than blank.
std::string DeliveryReport::t(std::string_view key) const {
    const CatalogueRow* row = strings().find(key);
    if (!row) return std::string(key);
    const std::string_view text = row->texts[langIndex(lang)];
    if (!text.empty()) return std::string(text);
    const std::string_view romanian = row->texts[langIndex(ReportLang::ro)];
    if (!romanian.empty()) return std::string(romanian);
    return std::string(key);
}

// ---- verdict ----

std::string DeliveryReport::verdict() const {
    // The order of the tests is the ranking: a cancelled job is "cancelled" even with failures,
    // and 2 failed beside 3 recovered files give "failed".
    if (cancelled) return "cancelled";
    if (failCount >= 1) return "failed";
    if (recoveredCount >= 1) return "verifiedWithWarnings";
    return "verified";
}

// The verdict word is also the end of a catalogue key ("verdict.failed"), so renaming one means
// renaming its rows and the comparisons below.
std::string DeliveryReport::verdictTitle() const { return t("verdict." + verdict()); }

std::string DeliveryReport::verdictHelp() const {
    const std::string v = verdict();
    // A copy verified in place (hashed again and equal to the source) is as confirmed as one
    // written in this run: a resume that finds every copy sound says so.
    if (v == "verified") return formatText(t("help.verified"), {decimal(static_cast<std::int64_t>(okCount) + skipCount)});
    if (v == "verifiedWithWarnings") return formatText(t("help.verifiedWithWarnings"), {decimal(recoveredCount)});
    if (v == "failed") return formatText(t("help.failed"), {decimal(failCount)});
    return t("help.cancelled");
}

std::string DeliveryReport::verdictSymbol() const {
    const std::string v = verdict();
    if (v == "verified") return "\u2713";
    if (v == "verifiedWithWarnings") return "!";
    if (v == "failed") return "\u2715";
    return "\u2013";
}

const ReportColor& DeliveryReport::verdictColor() const {
    const std::string v = verdict();
    if (v == "verified") return TPReportPalette::ok();
    if (v == "verifiedWithWarnings") return TPReportPalette::warn();
    if (v == "failed") return TPReportPalette::fail();
    return TPReportPalette::dim();
}

// ---- rows ----

ReportStatus DeliveryReport::statusText(const RowStatus& status) const {
    ReportStatus result;
    switch (status.outcome) {
        // A retry lowers only an ok row to "warn"; a skipped row stays "ok" and a mismatch or an
        // error stays "fail". The retry words are added below whatever the outcome.
        case RowStatus::Outcome::ok: result = {t("st.ok"), status.retried ? "warn" : "ok"}; break;
        case RowStatus::Outcome::skipped: result = {t("st.skip"), "ok"}; break;
        case RowStatus::Outcome::mismatch: result = {t("st.mismatch"), "fail"}; break;
        case RowStatus::Outcome::error: result = {t("st.error"), "fail"}; break;
    }
    if (status.retried) result.text += ", " + t("st.retry");
    return result;
}

std::string_view DeliveryReport::kindSymbol(std::string_view kind) {
    if (kind == "ok") return "\u2713";
    if (kind == "warn") return "!";
    if (kind == "skip") return "\u2013";
    // "fail" and any unknown kind get the cross, while `color` gives an unknown kind the dim
    // colour.
    return "\u2715";
}

const ReportColor& DeliveryReport::color(std::string_view kind) {
    if (kind == "ok") return TPReportPalette::ok();
    if (kind == "warn") return TPReportPalette::warn();
    if (kind == "fail") return TPReportPalette::fail();
    return TPReportPalette::dim();
}

std::string DeliveryReport::checksumText(const ReportRow& row) const {
    std::string shown;
    std::string key;
    if (!row.srcHash.empty()) {
        shown = row.srcHash;
        // The whole hashes are compared, not the shortened ones shown, so two that differ after
        // the sixteenth character still read as different. A missing destination hash differs too.
        key = row.dstHash == row.srcHash ? "cs.match" : "cs.differs";
    } else if (!row.dstHash.empty()) {
        shown = row.dstHash;
        // With no source hash there is nothing to match, so a destination hash alone never reads
        // as a match.
        key = "cs.differs";
    } else {
        return "\u2014";
    }
    bool cut = false;
    std::string head = utf8Prefix(shown, 16, cut);
    if (cut) head += "\u2026";
    return head + "\n" + t(key);
}

// ---- numbers, dates ----

std::string DeliveryReport::bytes(std::int64_t count) const {
    // Negative counts also end here, as plain bytes.
    if (count < 1000) return decimal(count) + " B";
    static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(count) / 1000.0;
    int unit = 1;
    // Units are decimal, in steps of 1000: 1500000 becomes 1500.0 KB, then 1.5 MB. TB is the last
    // unit, so larger values just grow there.
    while (value >= 1000.0 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    std::string number = oneDecimal(value);
    // Romanian and Spanish write a decimal comma: "1,5 MB".
    if (lang != ReportLang::en) {
        for (char& c : number) {
            if (c == '.') c = ',';
        }
    }
    return number + " " + units[unit];
}

std::string DeliveryReport::grouped(std::int64_t count) const {
    const char separator = lang == ReportLang::en ? ',' : '.';
    const bool negative = count < 0;
    // Through the unsigned magnitude, so the most negative value has one too.
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A separator goes before a digit when the digits left, itself included, are a multiple of
        // three: 1234567 gets one with 6 left and one with 3 left, giving "1.234.567" outside
        // English.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

// Has external linkage, so other code that touches the process's zone data can take the same lock.
std::mutex& localTimeLock() {
    static std::mutex lock;
    return lock;
}

std::string DeliveryReport::date(TimePoint moment) const {
    using namespace std::chrono;
    // Floored, not truncated, so half a second before the epoch is second -1 and not 0.
    const auto secondsSinceEpoch = floor<seconds>(moment.time_since_epoch()).count();
    const std::time_t when = static_cast<std::time_t>(secondsSinceEpoch);
    // The zone is read afresh at each call, as a change of TZ must show in the next report.
    std::tm local{};
    {
        // `tzset` rewrites zone data shared by the whole process, so the reload and the conversion
        // stay under one lock.
        const std::lock_guard lock(localTimeLock());
        tzset();
        // A moment whose year does not fit a `tm` is shown as its seconds since the epoch.
        if (!localtime_r(&when, &local)) return decimal(secondsSinceEpoch);
    }
    const long offset = local.tm_gmtoff;
    // The sign is taken off first so that the division and the remainder are both positive: -12600
    // seconds prints as "-03:30".
    const long absOffset = offset < 0 ? -offset : offset;
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                  absOffset / 3600, (absOffset % 3600) / 60);
    return buffer;
}

std::string DeliveryReport::duration() const {
    // A set `elapsed` takes precedence over the difference between the two moments.
    const double seconds = elapsed ? std::chrono::duration<double>(*elapsed).count()
                                   : std::chrono::duration<double>(finishedAt - startedAt).count();
    // Rounded to the nearest second, so 59.6 s reads "00:01:00"; a finish before the start reads
    // as zero. Hours do not roll over into days: 90061 s is "25:01:01".
    long long whole = std::llround(seconds);
    if (whole < 0) whole = 0;
    return twoDigits(whole / 3600) + ":" + twoDigits((whole % 3600) / 60) + ":" + twoDigits(whole % 60);
}

std::int64_t DeliveryReport::totalFiles() const {
    // Recovered files are not added as a group of their own. The cast makes the sum 64-bit.
    return static_cast<std::int64_t>(okCount) + skipCount + failCount;
}

std::vector<std::pair<std::string, std::string>> DeliveryReport::detailFields() const {
    // The order here is the order shown.
    const std::pair<const char*, std::optional<std::string>> candidates[] = {
        {"f.project", project},
        {"f.card", card},
        {"f.source", sourceName},
        {"f.client", client},
        {"f.operator", operatorName},
        {"f.camera", camera},
        {"f.started", date(startedAt)},
        {"f.finished", date(finishedAt)},
        {"f.duration", duration()},
        {"f.verification", verification},
        {"f.copies", decimal(copyCount)},
        {"f.mhl", mhlFile},
        {"f.csv", csvFile},
        {"f.job", jobID},
    };
    std::vector<std::pair<std::string, std::string>> present;
    for (const auto& [key, value] : candidates) {
        // A field that is absent or only spaces and tabs gets no line; one that is kept is shown
        // untrimmed.
        if (!value || trimSpacesAndTabs(*value).empty()) continue;
        present.emplace_back(t(key), *value);
    }
    return present;
}

std::optional<std::string> DeliveryReport::sameDiskNotice() const {
    if (sameDiskDestinations.empty()) return std::nullopt;
    std::string others;
    for (const std::string& other : sameDiskDestinations) others += (others.empty() ? "" : ", ") + other;
    return formatText(t("sameDisk"), {others});
}

std::vector<std::pair<std::string, std::string>> DeliveryReport::summaryFields() const {
    std::vector<std::pair<std::string, std::string>> cells;
    // Skipped files count as confirmed: 8 ok, 2 skipped and 1 failed give "10 / 11".
    cells.emplace_back(t("s.confirmed"),
                       decimal(static_cast<std::int64_t>(okCount) + skipCount) + " / " + decimal(totalFiles()));
    cells.emplace_back(t("s.bytes"), bytes(bytesConfirmed) + " (" + grouped(bytesConfirmed) + " B)");
    if (recoveredCount > 0) cells.emplace_back(t("s.retried"), decimal(recoveredCount));
    // Shown even at zero, unlike the retried and skipped cells.
    cells.emplace_back(t("s.failed"), decimal(failCount));
    if (skipCount > 0) cells.emplace_back(t("s.skipped"), decimal(skipCount));
    return cells;
}

std::optional<std::string> DeliveryReport::mediaLineFor(const ReportRow& row) const {
    // Without a callback no row has a media line; an empty line counts as none, so a returned text
    // is never empty.
    if (!mediaLine) return std::nullopt;
    std::optional<std::string> line = mediaLine(row);
    if (!line || line->empty()) return std::nullopt;
    return line;
}

}  // namespace tallyport
