// The HTML delivery report: golden documents (tests/records/cases/delivery-report-html/<case>/
// report.json -> expected.html), escaping of hostile names and fields, and its optional parts.
#include "Tallyport/records/DeliveryReport.h"
#include "platform/Process.h"

#include "tests/support/InAChild.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

using namespace tallyport;
namespace fs = std::filesystem;

namespace {

// The seconds count from the clock's epoch, so the 0 that reportFromJSON uses for an absent time
// is the epoch itself.
DeliveryReport::TimePoint reportTime(std::int64_t unixSeconds) {
    return DeliveryReport::TimePoint(std::chrono::seconds(unixSeconds));
}

// A case's status word as the CSV writes it; a word the CSV never writes fails the case.
RowStatus statusNamed(const std::string& word) {
    // The word is compared with what text() gives for each candidate, so the cases follow the
    // report's own wording without a second table. A new status has to be added to this list
    // before a case can use it.
    for (const RowStatus status : {RowStatus::ok(), RowStatus::ok(true), RowStatus::skipped(), RowStatus::error(),
                                   RowStatus::error(true), RowStatus::mismatch(), RowStatus::mismatch(true)}) {
        if (status.text() == word) return status;
    }
    // ADD_FAILURE records the failure but does not leave the function, so a status is still
    // returned and the remaining rows are built.
    ADD_FAILURE() << "no status is written \"" << word << "\"";
    return RowStatus::error();
}

// An absent key and a JSON null both mean no value, while an empty string stays a value. The
// contains() test must come first, because operator[] on a const object requires the key to exist.
std::optional<std::string> optionalText(const nlohmann::json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    return j[key].get<std::string>();
}

// A report value from a case's report.json; "mediaLines" maps a row's file to its media line.
DeliveryReport reportFromJSON(const nlohmann::json& j) {
    // value() uses its default only when the key is absent; a key that is present with null or the
    // wrong type throws instead, which stops the case.
    DeliveryReport r;
    // An unknown language code ends up as Romanian, just like an absent one.
    r.lang = reportLangFromRaw(j.value("lang", "ro")).value_or(ReportLang::ro);
    r.appVersion = j.value("appVersion", "");
    r.generatedAt = reportTime(j.value("generatedAt", 0));
    r.folderName = j.value("folderName", "");
    r.sourceName = j.value("sourceName", "");
    r.destination = j.value("destination", "");
    r.project = j.value("project", "");
    r.card = j.value("card", "");
    r.client = j.value("client", "");
    r.operatorName = j.value("operatorName", "");
    r.camera = j.value("camera", "");
    r.notes = j.value("notes", "");
    r.startedAt = reportTime(j.value("startedAt", 0));
    r.finishedAt = reportTime(j.value("finishedAt", 0));
    r.verification = j.value("verification", "");
    r.copyCount = j.value("copyCount", 1);
    r.okCount = j.value("okCount", 0);
    r.skipCount = j.value("skipCount", 0);
    r.failCount = j.value("failCount", 0);
    r.recoveredCount = j.value("recoveredCount", 0);
    // The type of the default decides the type that is read. The 64-bit zero keeps byte totals
    // above 2147483647 whole, and sizeBytes below does the same.
    r.bytesConfirmed = j.value("bytesConfirmed", std::int64_t{0});
    r.cancelled = j.value("cancelled", false);
    r.mhlFile = optionalText(j, "mhlFile");
    r.csvFile = optionalText(j, "csvFile");
    r.jobID = j.value("jobID", "");
    for (const auto& row : j.value("rows", nlohmann::json::array())) {
        ReportRow x;
        x.file = row.value("file", "");
        x.sizeBytes = row.value("sizeBytes", std::int64_t{0});
        x.srcHash = row.value("srcHash", "");
        x.dstHash = row.value("dstHash", "");
        x.status = statusNamed(row.value("status", ""));
        x.error = row.value("error", "");
        x.destPath = row.value("destPath", "");
        r.rows.push_back(x);
    }
    // Without this key mediaLine keeps its default, so a case can also cover a report that has no
    // media lookup at all.
    if (j.contains("mediaLines")) {
        const auto lines = j["mediaLines"].get<std::map<std::string, std::string>>();
        // The map is captured by value because the function outlives this scope inside the
        // returned report. A file that is not in the map gives no media line, which differs from
        // an empty one.
        r.mediaLine = [lines](const ReportRow& row) -> std::optional<std::string> {
            const auto it = lines.find(row.file);
            if (it == lines.end()) return std::nullopt;
            return it->second;
        };
    }
    return r;
}

// Counts occurrences that do not overlap, since each search resumes after the previous match: "aa"
// is found twice in "aaaa". The needle must not be empty, or the search would stay at one position
// and never end.
std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size())) ++n;
    return n;
}

const fs::path casesRoot = fs::path(TP_SOURCE_DIR) / "tests/records/cases/delivery-report-html";

}  // namespace

// Each case folder goes from report.json through reportFromJSON to html(), and the result must
// equal expected.html byte for byte. The time zone is fixed before the first rendering so that the
// output does not depend on the machine's own zone.
TEST(DeliveryReportHTML, GoldenCases) {
    // In UTC, which only a child of this program may set.
    testsupport::expectInAChild([&] {
        testsupport::useTimeZone("UTC");
        std::size_t cases = 0;
        for (const auto& entry : fs::directory_iterator(casesRoot)) {
            if (!entry.is_directory()) continue;
            ++cases;
            const auto input = nlohmann::json::parse(testsupport::readFile(entry.path() / "report.json"));
            const DeliveryReport report = reportFromJSON(input);
            const std::optional<std::string> logo = optionalText(input, "logoDataURI");
            const std::string html = report.html(logo);
            const fs::path expectedPath = entry.path() / "expected.html";
            // Setting the variable to any value, even an empty one, rewrites the expected file
            // first. The comparison below then reads back what was just written, so the changed
            // files have to be checked by eye.
            if (std::getenv("TP_UPDATE_GOLDEN")) testsupport::writeFile(expectedPath, html);
            EXPECT_EQ(html, testsupport::readFile(expectedPath)) << "case " << entry.path().filename();
        }
        // A folder without cases would otherwise pass, because the loop would compare nothing.
        EXPECT_GE(cases, 2u);
    });
}

TEST(DeliveryReportHTML, HostileNamesAndFieldsAreEscapedEverywhere) {
    // In UTC, which only a child of this program may set.
    testsupport::expectInAChild([&] {
        testsupport::useTimeZone("UTC");
        const std::string hostile = "<script>alert(\"x\")</script>&amp;'<img src=x onerror=1>";
        // The input already holds "&amp;", which must come out as "&amp;amp;": text that looks
        // like an entity is still escaped as plain text. The apostrophe is expected unchanged.
        const std::string escaped =
            "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;amp;'&lt;img src=x onerror=1&gt;";
        DeliveryReport r;
        r.lang = ReportLang::en;
        r.folderName = r.sourceName = r.destination = r.project = r.card = r.client = r.operatorName = r.camera =
            r.notes = r.verification = r.jobID = r.appVersion = hostile;
        r.mhlFile = r.csvFile = hostile;
        ReportRow row;
        row.file = row.error = row.srcHash = row.dstHash = hostile;
        row.status = RowStatus::error();
        r.rows = {row, row};
        r.failCount = 2;
        r.mediaLine = [&](const ReportRow&) { return std::optional<std::string>(hostile); };
        // No logo is passed, so any "<img" found below could only come from the hostile text.
        const std::string html = r.html(std::nullopt);

        EXPECT_EQ(count(html, "<script"), 0u);
        EXPECT_EQ(count(html, "<img"), 0u);
        EXPECT_EQ(count(html, "alert(\""), 0u);
        EXPECT_EQ(count(html, "onerror=1>"), 0u);
        // Title, heading, destination, 12 fields (notes included), 2 rows × (file, media, error)
        // and the footer's version; the checksum cell shows only the first 16 characters.
        EXPECT_GE(count(html, escaped), 20u);
        EXPECT_NE(html.find("<title>Delivery report — " + escaped + "</title>"), std::string::npos);
        EXPECT_NE(html.find("<h1>Delivery report — <bdi>" + escaped + "</bdi></h1>"), std::string::npos);
        EXPECT_NE(html.find("<td class=\"file mono\"><bdi>" + escaped + "</bdi><div class=\"sub\"><bdi>" + escaped +
                            "</bdi></div><div class=\"err\"><bdi>" + escaped + "</bdi></div></td>"),
                  std::string::npos);
        // The checksum is cut before it is escaped. The first 16 raw characters are
        // <script>alert("x, and escaping them afterwards leaves every entity whole, where cutting
        // the escaped text could split one. Both hashes hold the same text, hence "source = copy".
        EXPECT_NE(html.find("<td class=\"mono\">&lt;script&gt;alert(&quot;x…<br>source = copy</td>"),
                  std::string::npos);
        // One row is the table's head and two are files, so the hostile text has added no row of
        // its own.
        EXPECT_EQ(count(html, "<tr>"), 3u);
    });
}

// The bytes 0xFF and 0xFE never occur in valid UTF-8. Each one becomes its own U+FFFD (EF BF BD),
// so two bad bytes give two marks rather than one for the pair.
TEST(DeliveryReportHTML, InvalidUTF8BecomesReplacementCharacters) {
    DeliveryReport r;
    ReportRow row;
    row.file = std::string("clip\xff\xfe.mov");
    r.rows = {row};
    const std::string html = r.html(std::nullopt);
    EXPECT_NE(html.find("clip\xEF\xBF\xBD\xEF\xBF\xBD.mov"), std::string::npos);
    EXPECT_EQ(html.find('\xff'), std::string::npos);
}

// Names that would pass for others or hide characters show their controls as visible marks, and
// every name and user's text sits in an element of its own direction, so none reorders another;
// read back by an HTML parser, no control is left in the text.
TEST(DeliveryReportHTML, FormatControlsAreShownAndEveryNameIsIsolated) {
    DeliveryReport r;
    r.lang = ReportLang::en;
    r.folderName = "Day\u200E1";
    r.operatorName = "Op \u202E RLO";
    // These are ordinary right-to-left letters, not controls, so they must come through unmarked
    // and rely on the <bdi> alone.
    r.client = "\u05E9\u05DC\u05D5\u05DD";
    // U+202E makes the text after it display right to left, so "gnp.exe.mov" would look like
    // "vom.exe.png".
    r.rows = {ReportRow{"\u202Egnp.exe.mov", 1, "", "", RowStatus::ok(), "", ""},
              ReportRow{"a \u200F b \u061C.mov", 1, "", "", RowStatus::ok(), "", ""}};
    const std::string html = r.html(std::nullopt);
    // The title carries the marks but no <bdi>, since a title element holds only text.
    for (const char* shown : {"<bdi>⟨U+202E⟩gnp.exe.mov</bdi>", "<bdi>a ⟨U+200F⟩ b ⟨U+061C⟩.mov</bdi>",
                              "<bdi>Op ⟨U+202E⟩ RLO</bdi>", "<bdi>\u05E9\u05DC\u05D5\u05DD</bdi>",
                              "<h1>Delivery report — <bdi>Day⟨U+200E⟩1</bdi></h1>", "<title>Delivery report — Day⟨U+200E⟩1</title>"})
        EXPECT_NE(html.find(shown), std::string::npos) << shown;

    // The string checks above have already run, so a machine without Python skips only the
    // parser's half of the test.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "r.html", html);
    platform::ProcessOptions parse;
    parse.program = "/usr/bin/python3";
    parse.arguments = {"-c",
                       "import sys, html.parser\n"
                       "class P(html.parser.HTMLParser):\n"
                       "    text = ''\n"
                       "    def handle_data(self, d): P.text += d\n"
                       "p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read())\n"
                       "bad = [c for c in P.text if c in '\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e"
                       "\\u2066\\u2067\\u2068\\u2069']\n"
                       "print(len(bad), 'vom.exe.png' in P.text)\n",
                       (dir / "r.html").string()};
    const auto parsed = platform::Process::run(parse);
    ASSERT_EQ(parsed.exitStatus, 0) << parsed.standardError;
    EXPECT_EQ(parsed.standardOutput, "0 False\n");
}

// Every hidden character the name rule knows, in a row's name, the folder, the client and the
// operator: read back by an HTML parser, each is its mark, never the character, and no name is
// read without its mark.
TEST(DeliveryReportHTML, EveryHiddenCharacterOfANameIsShownAsItsMark) {
    const std::pair<const char*, const char*> hidden[] = {
        {"\u200D", "⟨U+200D⟩"}, {"\u034F", "⟨U+034F⟩"}, {"\u3164", "⟨U+3164⟩"}, {"\u202E", "⟨U+202E⟩"},
        {"\r", "⟨U+000D⟩"},     {"\n", "⟨U+000A⟩"},     {"\t", "⟨U+0009⟩"},     {"\x1b", "⟨U+001B⟩"},
    };
    DeliveryReport r;
    r.lang = ReportLang::en;
    std::vector<std::string> shown;
    // The index keeps the names distinct, so each row is matched by its own expected text: for i =
    // 0 the name is shown as C00⟨U+200D⟩00.MP4.
    for (std::size_t i = 0; i < std::size(hidden); ++i) {
        r.rows.push_back(ReportRow{std::string("C00") + hidden[i].first + "0" + std::to_string(i) + ".MP4", 1, "", "",
                                   RowStatus::ok(), "", ""});
        shown.push_back(std::string("C00") + hidden[i].second + "0" + std::to_string(i) + ".MP4");
    }
    // These fields take other paths into the page than a row's name does, and they place hidden
    // characters at the end of the text as well as inside it.
    r.client = "Cli\nent\u200DX";
    r.operatorName = "Op\rer\x1b[31m";
    r.folderName = "Day\u202E1A\u3164";
    for (const char* each : {"Cli⟨U+000A⟩ent⟨U+200D⟩X", "Op⟨U+000D⟩er⟨U+001B⟩[31m", "Day⟨U+202E⟩1A⟨U+3164⟩"})
        shown.push_back(each);
    const std::string html = r.html(std::nullopt);
    for (const auto& each : shown) EXPECT_NE(html.find("<bdi>" + each + "</bdi>"), std::string::npos) << each;

    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "r.html", html);
    platform::ProcessOptions parse;
    parse.program = "/usr/bin/python3";
    // The text of every element as the parser reads it; the line feeds of the markup itself lie
    // between elements, so a name's own would show up inside a <bdi>'s text.
    parse.arguments = {"-c",
                       "import sys, html.parser\n"
                       "class P(html.parser.HTMLParser):\n"
                       "    inside = 0; names = []\n"
                       "    def handle_starttag(self, tag, attrs):\n"
                       "        if tag == 'bdi': P.inside += 1; P.names.append('')\n"
                       "    def handle_endtag(self, tag):\n"
                       "        if tag == 'bdi': P.inside -= 1\n"
                       "    def handle_data(self, d):\n"
                       "        if P.inside: P.names[-1] += d\n"
                       "p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read())\n"
                       "for n in P.names: print(n.encode('unicode_escape').decode('ascii'))\n",
                       (dir / "r.html").string()};
    // unicode_escape turns a raw line feed inside a name into a backslash and an n, so it cannot
    // be confused with the real line feeds that print puts between names. Python's text mode reads
    // a lone carriage return as a line feed, so a raw one would be caught as \n.
    const auto parsed = platform::Process::run(parse);
    ASSERT_EQ(parsed.exitStatus, 0) << parsed.standardError;
    // Every name the parser read is plain ASCII escapes; no hidden character is among them.
    for (const char* raw : {"\\u200d", "\\u034f", "\\u3164", "\\u202e", "\\r", "\\n", "\\t", "\\x1b"})
        EXPECT_EQ(parsed.standardOutput.find(raw), std::string::npos) << raw << " in\n" << parsed.standardOutput;
    EXPECT_NE(parsed.standardOutput.find("C00\\u27e8U+200D\\u27e900.MP4"), std::string::npos) << parsed.standardOutput;
}

// One report is changed step by step and rendered again after each change, so every check depends
// on the fields set before it.
TEST(DeliveryReportHTML, OptionalParts) {
    DeliveryReport r;
    r.lang = ReportLang::es;
    // The counters say 14 files while only 12 rows follow. The heading takes its total from the
    // counters, and the difference brings up the sample notice.
    r.okCount = 14;
    for (int i = 0; i < 12; ++i) r.rows.push_back(ReportRow{"f" + std::to_string(i), 1, "", "", RowStatus::ok(), "", ""});

    std::string html = r.html(std::nullopt);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(html.rfind("<!doctype html>\n<html lang=\"es\">", 0), 0u);
    EXPECT_NE(html.find("<div class=\"kind\">Informe de entrega</div>"), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_NE(html.find("<h2>Archivos (14)</h2><p class=\"sample\">Se muestran 12 de 14 archivos:"), std::string::npos);
    EXPECT_EQ(html.find("class=\"notes\""), std::string::npos);
    // "</html>\n" is 8 characters long, so a distance of 8 from its last occurrence to the end
    // means that nothing follows it.
    EXPECT_EQ(html.size() - html.rfind("</html>\n"), 8u);

    // No whole CSV at this destination: the notice does not send the crew to one.
    EXPECT_NE(html.find("Este destino no tiene un CSV completo"), std::string::npos);
    r.csvFile = "offload_report.csv";
    EXPECT_NE(r.html(std::nullopt).find("La lista completa"), std::string::npos);
    r.csvFile.reset();

    // The logo takes the place of the line naming the kind of document, so the two are never
    // expected together.
    html = r.html(std::string("data:image/png;base64,AAAA"));
    EXPECT_NE(html.find("Tallyport</div><img src=\"data:image/png;base64,AAAA\" alt=\"\"></header>"), std::string::npos);
    EXPECT_EQ(html.find("class=\"kind\""), std::string::npos);

    // With as many rows as counted files the list is complete and the sample notice goes. Notes
    // made only of spaces still get their block, unlike the empty notes of the first rendering.
    r.okCount = 12;
    r.notes = "   ";
    html = r.html(std::nullopt);
    EXPECT_EQ(html.find("class=\"sample\""), std::string::npos);
    EXPECT_NE(html.find("<div class=\"notes\"><b>Notas</b>\n<bdi>   </bdi></div>"), std::string::npos);

    // A line feed in the notes stays a line feed, whereas one in a name or the client field is
    // shown as a mark.
    r.notes = "line 1\nline 2";
    EXPECT_NE(r.html(std::nullopt).find("<b>Notas</b>\n<bdi>line 1\nline 2</bdi></div>"), std::string::npos);

    // Destinations that share this one's disk are named, in the report's language, before the notes.
    r.sameDiskDestinations = {"/mnt/raid/B", "/mnt/<b>&\"x\""};
    // The notes set above are still in the report, so both blocks exist and their order can be
    // compared. The second path shows that destination names are escaped inside the notice too.
    html = r.html(std::nullopt);
    const auto notice = html.find("<div class=\"notes\" role=\"note\">Ambas copias están en un mismo disco — si el "
                                  "disco falla, se pierden las dos. En el mismo disco: /mnt/raid/B, /mnt/&lt;b&gt;&amp;&quot;x&quot;</div>");
    EXPECT_NE(notice, std::string::npos) << html;
    EXPECT_LT(notice, html.find("<b>Notas</b>"));
    r.lang = ReportLang::ro;
    EXPECT_NE(r.html(std::nullopt).find("Ambele copii sunt pe același disc — dacă discul cedează, se pierd amândouă. "
                                        "Pe același disc: /mnt/raid/B"),
              std::string::npos);

    // A report with nothing set is rendered in Romanian and still has its field grid and a table
    // with a head and an empty body.
    DeliveryReport empty;
    html = empty.html(std::nullopt);
    EXPECT_NE(html.find("<h2>Fișiere (0)</h2><table>"), std::string::npos);
    EXPECT_NE(html.find("</tr></thead><tbody></tbody></table>"), std::string::npos);
    EXPECT_NE(html.find("<dl class=\"grid\">"), std::string::npos);
}
