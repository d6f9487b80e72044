// The delivery report's model: its text table, verdict, row cells and the number, size, date and
// duration formats, which must not depend on the process locale.
#include "Tallyport/records/DeliveryReport.h"

#include "Tallyport/localisation/L.h"

#include "tests/support/InAChild.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <locale.h>
#include <string>

using namespace tallyport;
using namespace std::chrono;

namespace {

// Only the language is set; every other field keeps its default, so a test fills in just what its
// case depends on.
DeliveryReport reportIn(ReportLang lang) {
    DeliveryReport r;
    r.lang = lang;
    return r;
}

// The names a Romanian UTF-8 locale may have here.
constexpr const char* romanianLocales[] = {"ro_RO.UTF-8", "ro_RO.utf8"};

// Whether the machine has a Romanian UTF-8 locale, found without making it the process's.
bool hasRomanianLocale() {
    // The codeset has two spellings because systems list it differently; one match is enough.
    for (const char* name : romanianLocales) {
        // newlocale builds a separate locale object and returns null for a name the system lacks.
        // The process locale is untouched, and the object has to be freed before returning.
        if (locale_t locale = ::newlocale(LC_ALL_MASK, name, nullptr)) {
            ::freelocale(locale);
            return true;
        }
    }
    return false;
}

// Makes a Romanian UTF-8 locale the locale of the process the body runs in.
void useRomanianLocale() {
    // setlocale returns null and changes nothing when a name is unavailable, so the loop moves on
    // to the other spelling. If neither exists the locale silently stays as it was, which is why
    // the caller asks hasRomanianLocale first.
    for (const char* name : romanianLocales)
        if (std::setlocale(LC_ALL, name)) return;
}

// Builds a moment from UTC calendar fields by pure arithmetic: midnight of the day plus the time
// of day. It never consults the time zone, unlike mktime, so the date cases can change TZ without
// shifting their own input.
system_clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    // The parameters hide the chrono types year, month and day, so these need their full names in
    // spite of the using directive.
    const sys_days d = year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    return system_clock::time_point(d) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace

// Guards the text table as a whole: its size, its first and last key, and a text for every key in
// every language. Adding or removing a key means changing both counts here, and a new key at
// either end changes front or back too.
TEST(DeliveryReportTexts, EveryKeyHasATextInEachLanguage) {
    const ReportStrings& table = DeliveryReport::strings();
    EXPECT_EQ(table.size(), 48u);
    // Fatal on purpose: front and back below are undefined on an empty list.
    ASSERT_EQ(table.keys().size(), 48u);
    EXPECT_EQ(table.keys().front(), "doc");
    EXPECT_EQ(table.keys().back(), "footer.basis");
    for (const std::string_view key : table.keys()) {
        const CatalogueRow* row = table.find(key);
        // Must stop the test on null, since the next line reads through the pointer.
        ASSERT_NE(row, nullptr) << key;
        // The three texts of a row are indexed 0 to 2, one for each report language; the index is
        // printed to tell which one is blank.
        for (int lang = 0; lang < 3; ++lang) EXPECT_FALSE(row->texts[lang].empty()) << key << " " << lang;
    }
}

// A key the table does not hold comes back as its own text, so a missing entry shows up in the
// report as the bare key instead of a gap. The last two cases pin this, including the empty key,
// which gives an empty text.
TEST(DeliveryReportTexts, LookupGivesTheLanguageThenTheKey) {
    struct Case {
        ReportLang lang;
        const char* key;
        const char* text;
    } cases[] = {
        {ReportLang::ro, "col.checksum", "Checksum"},
        {ReportLang::en, "col.checksum", "Checksum"},
        {ReportLang::es, "col.checksum", "Checksum"},
        {ReportLang::ro, "col.status", "Status"},
        {ReportLang::en, "col.status", "Status"},
        {ReportLang::es, "col.status", "Estado"},
        {ReportLang::ro, "f.card", "Card"},
        {ReportLang::en, "f.card", "Card"},
        {ReportLang::es, "f.card", "Tarjeta"},
        {ReportLang::ro, "st.retry", "la reîncercare"},
        {ReportLang::en, "st.retry", "on retry"},
        {ReportLang::es, "st.retry", "al reintentar"},
        {ReportLang::ro, "cs.differs", "sursă ≠ copie"},
        {ReportLang::ro, "destination", "Destinație"},
        {ReportLang::es, "f.camera", "Cámara"},
        {ReportLang::es, "col.size", "Tamaño"},
        {ReportLang::ro, "footer.page", "Pagina %d din %d"},
        {ReportLang::en, "no.such.key", "no.such.key"},
        {ReportLang::es, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reportIn(c.lang).t(c.key), c.text) << c.key << " in " << rawValue(c.lang);
    }
}

TEST(DeliveryReportTexts, VerdictTextsAreCapitalsAndStatusTextsAreNot) {
    for (ReportLang lang : {ReportLang::ro, ReportLang::en, ReportLang::es}) {
        const DeliveryReport r = reportIn(lang);
        for (const char* key : {"verdict.verified", "verdict.verifiedWithWarnings", "verdict.failed", "verdict.cancelled"}) {
            const std::string text = r.t(key);
            // The check works on bytes and looks at ASCII a to z only. The bytes of an accented
            // letter in UTF-8 lie outside that range and are passed over.
            for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z') << text;
        }
        for (const char* key : {"st.ok", "st.skip", "st.mismatch", "st.error", "st.retry"}) {
            const std::string text = r.t(key);
            bool hasLower = false;
            // One lowercase letter is enough: "Error" passes although it starts with a capital.
            for (char c : text) hasLower = hasLower || (c >= 'a' && c <= 'z');
            EXPECT_TRUE(hasLower) << text;
        }
    }
}

TEST(ReportLanguage, FollowsTheInterfaceLanguage) {
    for (const auto& [app, report] : std::vector<std::pair<AppLanguage, ReportLang>>{
             {AppLanguage::en, ReportLang::en}, {AppLanguage::es, ReportLang::es}, {AppLanguage::ro, ReportLang::ro}}) {
        // The current language is state shared through L, so it has to be set before reportLangOf
        // reads it back.
        L::setCurrent(app);
        EXPECT_EQ(reportLangOf(L::current()), report);
    }
}

// The match is exact: "EN" is refused although "en" is known, and an unknown or empty value gives
// nullopt rather than a default language.
TEST(ReportLanguage, RawValuesAreExact) {
    EXPECT_EQ(reportLangFromRaw("ro"), ReportLang::ro);
    EXPECT_EQ(reportLangFromRaw("en"), ReportLang::en);
    EXPECT_EQ(reportLangFromRaw("es"), ReportLang::es);
    EXPECT_EQ(reportLangFromRaw("EN"), std::nullopt);
    EXPECT_EQ(reportLangFromRaw("fr"), std::nullopt);
    EXPECT_EQ(reportLangFromRaw(""), std::nullopt);
    EXPECT_EQ(rawValue(ReportLang::es), "es");
}

// The first condition that holds decides: cancelled, then any failure, then any file recovered on
// retry, then verified. So 3 failures and 2 recoveries give "failed", and the same counts with the
// cancelled flag give "cancelled". With nothing set the verdict is "verified", even for 0 files.
TEST(DeliveryReportVerdict, DecidedInOrder) {
    struct Case {
        bool cancelled;
        int ok, skip, fail, recovered;
        const char* verdict;
        const char* symbol;
        const char* help;  // English
    } cases[] = {
        {false, 0, 0, 0, 0, "verified", "✓", "All files (0) were confirmed by the selected verification at this destination."},
        {false, 12, 0, 0, 0, "verified", "✓", "All files (12) were confirmed by the selected verification at this destination."},
        // A resume that verified every copy in place counts them as confirmed.
        {false, 0, 5, 0, 0, "verified", "✓", "All files (5) were confirmed by the selected verification at this destination."},
        {false, 2, 3, 0, 0, "verified", "✓", "All files (5) were confirmed by the selected verification at this destination."},
        {false, 10, 0, 0, 2, "verifiedWithWarnings", "!",
         "All files are confirmed. Succeeded only on retry: 2 — check the cable, card and drive."},
        {false, 10, 0, 3, 2, "failed", "✕", "Files not confirmed at this destination: 3. Do not format the card."},
        {true, 10, 0, 3, 2, "cancelled", "–",
         "The transfer was stopped before it finished; the list is incomplete. Do not format the card."},
        {true, 0, 0, 0, 0, "cancelled", "–",
         "The transfer was stopped before it finished; the list is incomplete. Do not format the card."},
    };
    for (const Case& c : cases) {
        // A fresh report for each case keeps the counts of one case from leaking into the next.
        DeliveryReport r = reportIn(ReportLang::en);
        r.cancelled = c.cancelled;
        r.okCount = c.ok;
        r.skipCount = c.skip;
        r.failCount = c.fail;
        r.recoveredCount = c.recovered;
        EXPECT_EQ(r.verdict(), c.verdict);
        EXPECT_EQ(r.verdictSymbol(), c.symbol);
        // The number in the sentence depends on the verdict: ok plus skipped for verified (2 + 3
        // gives 5), the recovered count for warnings, the failed count for failures.
        EXPECT_EQ(r.verdictHelp(), c.help);
        // Ties the verdict's raw name to the text table: renaming a verdict without renaming its
        // "verdict." key would make the title show the bare key.
        EXPECT_EQ(r.verdictTitle(), r.t(std::string("verdict.") + c.verdict));
    }
    DeliveryReport r;
    r.cancelled = true;
    EXPECT_EQ(r.verdictColor(), TPReportPalette::dim());
    r.cancelled = false;
    r.failCount = 1;
    EXPECT_EQ(r.verdictColor(), TPReportPalette::fail());
}

// The flag passed to ok or error marks a retry. It appends the retry words in both cases, but it
// lowers only ok, from "ok" to "warn"; an error stays "fail" with or without it.
TEST(DeliveryReportRows, StatusCellsFromTheRowStatus) {
    struct Case {
        ReportLang lang;
        RowStatus status;
        const char* text;
        const char* kind;
        const char* symbol;
    } cases[] = {
        {ReportLang::ro, RowStatus::ok(), "Confirmat", "ok", "✓"},
        {ReportLang::ro, RowStatus::ok(true), "Confirmat, la reîncercare", "warn", "!"},
        {ReportLang::en, RowStatus::ok(true), "Confirmed, on retry", "warn", "!"},
        {ReportLang::ro, RowStatus::error(true), "Eroare, la reîncercare", "fail", "✕"},
        // A copy verified in place is confirmed, in words that say how.
        {ReportLang::ro, RowStatus::skipped(), "Verificat pe loc", "ok", "✓"},
        {ReportLang::en, RowStatus::skipped(), "Verified in place", "ok", "✓"},
        {ReportLang::es, RowStatus::skipped(), "Verificado en su sitio", "ok", "✓"},
        {ReportLang::es, RowStatus::mismatch(), "Checksum distinto", "fail", "✕"},
        {ReportLang::en, RowStatus::error(), "Error", "fail", "✕"},
    };
    for (const Case& c : cases) {
        const DeliveryReport r = reportIn(c.lang);
        // statusText yields the words and a kind; the symbol and the colour are then looked up
        // from the kind alone, so the kind strings must match what kindSymbol and color know.
        const ReportStatus s = r.statusText(c.status);
        EXPECT_EQ(s.text, c.text) << c.status.text();
        EXPECT_EQ(s.kind, c.kind) << c.status.text();
        EXPECT_EQ(DeliveryReport::kindSymbol(s.kind), c.symbol) << c.status.text();
    }
    EXPECT_EQ(DeliveryReport::color("ok"), TPReportPalette::ok());
    EXPECT_EQ(DeliveryReport::color("warn"), TPReportPalette::warn());
    EXPECT_EQ(DeliveryReport::color("fail"), TPReportPalette::fail());
    // The "skip" kind has a colour of its own, although a skipped row's status cell above carries
    // the kind "ok".
    EXPECT_EQ(DeliveryReport::color("skip"), TPReportPalette::dim());
}

// The cell shows a hash and, on a second line, whether source and copy agree. A hash of 64
// characters is cut to its first 16 with an ellipsis, while one of exactly 16 is printed whole. If
// the source hash is missing the copy's is shown and counts as different; with neither, the cell
// is a dash.
TEST(DeliveryReportRows, ChecksumCells) {
    const std::string h16 = "0123456789abcdef";
    const std::string sha256(64, 'a');
    struct Case {
        std::string src, dst, cell;
    } cases[] = {
        {h16, h16, h16 + "\nsource = copy"},
        {h16, "fedcba9876543210", h16 + "\nsource ≠ copy"},
        {sha256, sha256, std::string(16, 'a') + "…\nsource = copy"},
        {"", h16, h16 + "\nsource ≠ copy"},
        {"", "", "—"},
    };
    const DeliveryReport r = reportIn(ReportLang::en);
    for (const Case& c : cases) {
        ReportRow row;
        row.srcHash = c.src;
        row.dstHash = c.dst;
        EXPECT_EQ(r.checksumText(row), c.cell);
    }
}

// Run with a Romanian process locale and a time zone east of UTC, so that a formatter leaning on
// either would show it.
// Both only in a child of this program, which has no other thread that may read them meanwhile.
TEST(DeliveryReportFormats, IndependentOfTheProcessLocale) {
    // Asked before the child starts. Without the locale, useRomanianLocale would change nothing
    // and the cases could pass without having tested any locale.
    if (!hasRomanianLocale()) {
        GTEST_SKIP() << "no Romanian UTF-8 locale on this machine (scripts/setup generates ro_RO.UTF-8)";
    }
    testsupport::expectInAChild([] {
        testsupport::useTimeZone("Europe/Bucharest");
        useRomanianLocale();
        // Units are powers of 1000, and the unit is chosen before rounding: 999999 is below a
        // million, so it is 999.999 KB and prints as 1000.0 KB, not 1.0 MB. TB is the largest
        // unit, so 5000000000000000 stays 5000.0 TB. Counts below 1000, negative ones included,
        // print as whole bytes.
        struct BytesCase {
            ReportLang lang;
            std::int64_t count;
            const char* text;
        } bytesCases[] = {
            {ReportLang::en, 0, "0 B"},
            {ReportLang::en, 999, "999 B"},
            {ReportLang::en, -5, "-5 B"},
            {ReportLang::en, 1000, "1.0 KB"},
            {ReportLang::ro, 1000, "1,0 KB"},
            {ReportLang::es, 1000, "1,0 KB"},
            {ReportLang::en, 999999, "1000.0 KB"},
            {ReportLang::ro, 999999, "1000,0 KB"},
            {ReportLang::en, 1500000000, "1.5 GB"},
            {ReportLang::en, 1000000000000000, "1000.0 TB"},
            {ReportLang::en, 5000000000000000, "5000.0 TB"},
        };
        for (const auto& c : bytesCases) EXPECT_EQ(reportIn(c.lang).bytes(c.count), c.text) << c.count;

        // The separator follows the report language, a comma in English and a point in Romanian
        // and Spanish. INT64_MIN is the edge case: its magnitude does not fit in int64_t, so a
        // formatter that simply negated the count would overflow.
        struct GroupedCase {
            ReportLang lang;
            std::int64_t count;
            const char* text;
        } groupedCases[] = {
            {ReportLang::en, 1500000000, "1,500,000,000"},
            {ReportLang::ro, 1500000000, "1.500.000.000"},
            {ReportLang::es, 1500000000, "1.500.000.000"},
            {ReportLang::en, 999, "999"},
            {ReportLang::en, 1000, "1,000"},
            {ReportLang::en, 0, "0"},
            {ReportLang::en, -1234567, "-1,234,567"},
            {ReportLang::ro, INT64_MIN, "-9.223.372.036.854.775.808"},
        };
        for (const auto& c : groupedCases) EXPECT_EQ(reportIn(c.lang).grouped(c.count), c.text) << c.count;

        // The offset is the one in force at the moment itself: Bucharest prints +02:00 in March
        // and +03:00 in July. St John's covers an offset with half an hour that also crosses
        // midnight, 03:00 less 3:30 being 23:30 the day before. The 999 milliseconds are dropped,
        // not rounded up.
        struct DateCase {
            const char* tz;
            system_clock::time_point moment;
            const char* text;
        } dateCases[] = {
            {"Europe/Bucharest", utc(2026, 3, 14, 7, 5, 0), "2026-03-14 09:05:00 +02:00"},
            {"Europe/Bucharest", utc(2026, 7, 1, 12, 0, 0) + milliseconds(999), "2026-07-01 15:00:00 +03:00"},
            {"America/St_Johns", utc(2026, 1, 10, 3, 0, 0), "2026-01-09 23:30:00 -03:30"},
            {"UTC", utc(2026, 1, 10, 3, 0, 0), "2026-01-10 03:00:00 +00:00"},
        };
        for (const auto& c : dateCases) {
            // Set anew for each case, replacing the zone chosen at the start of the child.
            testsupport::useTimeZone(c.tz);
            // The date has one form in all three languages, unlike the numbers above.
            for (ReportLang lang : {ReportLang::ro, ReportLang::en, ReportLang::es}) {
                EXPECT_EQ(reportIn(lang).date(c.moment), c.text) << c.tz;
            }
        }

        // Lengths are rounded to the nearest second, with a half going up: 1499 ms gives 1 and
        // 1500 ms gives 2. A finish before the start counts as zero, and hours run past 99 without
        // wrapping into days.
        struct DurationCase {
            system_clock::duration length;
            const char* text;
        } durationCases[] = {
            {seconds(0), "00:00:00"},
            {-seconds(30), "00:00:00"},
            {milliseconds(1499), "00:00:01"},
            {milliseconds(1500), "00:00:02"},
            {hours(1) + minutes(2) + seconds(3), "01:02:03"},
            {hours(100), "100:00:00"},
        };
        for (const auto& c : durationCases) {
            DeliveryReport r;
            r.startedAt = utc(2026, 3, 14, 7, 0, 0);
            // The duration is not stored but worked out from the two moments, so both must be set.
            r.finishedAt = r.startedAt + c.length;
            EXPECT_EQ(r.duration(), c.text);
        }
    });
}

TEST(DeliveryReportFields, DetailRowsLeaveOutBlankValues) {
    // The started and finished rows print local time, so the zone is fixed to UTC, in a child that
    // keeps the change out of this process.
    testsupport::expectInAChild([] {
        testsupport::useTimeZone("UTC");
        DeliveryReport r = reportIn(ReportLang::en);
        r.project = "Spot TV";
        // Spaces alone, a tab alone and an empty string all count as blank. A value with other
        // characters is kept exactly as given, so the client below keeps its outer spaces.
        r.card = "   ";
        r.sourceName = "\t";
        r.client = " Client A ";
        r.startedAt = utc(2026, 3, 14, 7, 0, 0);
        r.finishedAt = utc(2026, 3, 14, 7, 1, 5);
        r.verification = "xxHash64 — stream";
        r.copyCount = 2;
        r.mhlFile = "";
        r.csvFile = "job.csv";
        r.jobID = "J-1";
        const auto details = r.detailFields();
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Project", "Spot TV"},
            {"Client", " Client A "},
            {"Started", "2026-03-14 07:00:00 +00:00"},
            {"Finished", "2026-03-14 07:01:05 +00:00"},
            {"Duration", "00:01:05"},
            {"Verification", "xxHash64 — stream"},
            {"Copies in this transfer", "2"},
            {"Full list (CSV)", "job.csv"},
            {"Job ID (support)", "J-1"},
        };
        // Compares whole lists, so the order of the rows is fixed as well as their content.
        EXPECT_EQ(details, expected);
    });
}

// Confirmed files are ok plus skipped, and the total adds the failures. The retry and in-place
// rows appear only when their counts are above zero, while "Not confirmed" is shown even at 0.
// That gives three cells at least and five when both optional rows are present.
TEST(DeliveryReportFields, SummaryHasThreeToFiveCells) {
    DeliveryReport r = reportIn(ReportLang::en);
    r.okCount = 0;
    r.skipCount = 5;
    r.bytesConfirmed = 1500000000;
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Files confirmed", "5 / 5"},
        {"Data confirmed", "1.5 GB (1,500,000,000 B)"},
        {"Not confirmed", "0"},
        {"Verified in place", "5"},
    };
    EXPECT_EQ(r.summaryFields(), expected);

    // The same report is reused, so bytesConfirmed carries over and shows the same size with
    // Romanian separators.
    r.lang = ReportLang::ro;
    r.okCount = 12;
    r.skipCount = 0;
    r.failCount = 2;
    // Recovered files are already among the ok ones and add nothing to the total: 12 ok and 2
    // failed make 14, not 15.
    r.recoveredCount = 1;
    expected = {
        {"Fișiere confirmate", "12 / 14"},
        {"Date confirmate", "1,5 GB (1.500.000.000 B)"},
        {"Reușite la reîncercare", "1"},
        {"Neconfirmate", "2"},
    };
    EXPECT_EQ(r.summaryFields(), expected);
}

TEST(DeliveryReportFields, MediaLineOnlyWhenItSaysSomething) {
    DeliveryReport r;
    ReportRow row;
    row.file = "A001.mov";
    // No callback is set yet, and calling an empty std::function would throw, so mediaLineFor has
    // to check for one first.
    EXPECT_EQ(r.mediaLineFor(row), std::nullopt);
    // An empty string and nullopt from the callback both end as nullopt, so a caller never gets a
    // blank line to draw.
    r.mediaLine = [](const ReportRow& x) -> std::optional<std::string> {
        if (x.file == "empty") return std::string();
        if (x.file == "none") return std::nullopt;
        return "1920×1080 · " + x.file;
    };
    EXPECT_EQ(r.mediaLineFor(row), "1920×1080 · A001.mov");
    row.file = "empty";
    EXPECT_EQ(r.mediaLineFor(row), std::nullopt);
    row.file = "none";
    EXPECT_EQ(r.mediaLineFor(row), std::nullopt);
}

// The MIME type comes from the extension alone, in either case; the content is never examined, as
// the files of plain "x" show. An unlisted extension such as svg, or none, falls back to PNG. The
// size limit is inclusive: exactly 3 MiB is encoded, one byte more gives nullopt.
TEST(DeliveryReportLogo, DataURIByExtensionAndSize) {
    testsupport::TempDir dir;
    const std::string three = "\x89PN";
    struct Case {
        std::string name;
        std::size_t size;
        std::optional<std::string> prefix;
    } cases[] = {
        {"logo.PNG", 3, "data:image/png;base64,"},
        {"logo.JPEG", 3, "data:image/jpeg;base64,"},
        {"logo.jpg", 3, "data:image/jpeg;base64,"},
        {"logo.gif", 3, "data:image/gif;base64,"},
        {"logo.svg", 3, "data:image/png;base64,"},
        {"logo", 3, "data:image/png;base64,"},
        {"exact.png", 3 * 1024 * 1024, "data:image/png;base64,"},
        {"big.png", 3 * 1024 * 1024 + 1, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto path = dir / c.name;
        testsupport::writeFile(path, std::string(c.size, 'x'));
        const auto uri = HTMLReport::logoDataURI(path.string());
        if (!c.prefix) {
            EXPECT_EQ(uri, std::nullopt) << c.name;
            // The checks below read through the optional, which is empty for an oversized file.
            continue;
        }
        ASSERT_TRUE(uri) << c.name;
        EXPECT_EQ(uri->substr(0, c.prefix->size()), *c.prefix) << c.name;
        // Base64 turns each started group of 3 bytes into 4 characters: 3 bytes give 4, and
        // 3145728 give 4194304. The exact length shows that nothing was cut off or wrapped over
        // lines.
        EXPECT_EQ(uri->size(), c.prefix->size() + (c.size + 2) / 3 * 4) << c.name;
    }
    // RFC 4648 alphabet and padding.
    const auto path = dir / "pad.png";
    // The inputs cover two, one and no padding characters. The bytes FB FF split into the values
    // 62, 63 and 60, which reach "+" and "/", the two characters that the URL-safe alphabet
    // replaces.
    for (const auto& [bytes, base64] : std::vector<std::pair<std::string, std::string>>{
             {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}}) {
        testsupport::writeFile(path, bytes);
        EXPECT_EQ(HTMLReport::logoDataURI(path.string()), "data:image/png;base64," + base64);
    }
    // A logo that cannot be loaded gives nullopt rather than an exception or an empty URI.
    EXPECT_EQ(HTMLReport::logoDataURI(""), std::nullopt);
    EXPECT_EQ(HTMLReport::logoDataURI((dir / "missing.png").string()), std::nullopt);
    EXPECT_EQ(HTMLReport::logoDataURI(dir.path().string()), std::nullopt);  // a folder cannot be read
}
