// The PDF delivery report, read back from outside with poppler's pdfinfo, pdftotext and
// pdfimages; its pagination and logo placement as pure functions; and its failure paths (a
// missing folder, a full disk on a small tmpfs).
#include "Tallyport/records/DeliveryReport.h"
#include "Tallyport/records/ReportLogo.h"
#include "Tallyport/records/ReportPDFLayout.h"

#include "platform/AtomicFile.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cairo.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sstream>
#include <sys/mount.h>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace tallyport;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& program, const std::vector<std::string>& arguments) {
    platform::ProcessOptions options;
    options.program = program;
    options.arguments = arguments;
    options.timeout = std::chrono::seconds(60);
    const platform::ProcessResult result = platform::Process::run(options);
    EXPECT_TRUE(result.succeeded()) << program << ": " << result.standardError;
    return result.standardOutput;
}

std::string pdfText(const fs::path& pdf, int page = 0) {
    std::vector<std::string> args;
    if (page > 0) args = {"-f", std::to_string(page), "-l", std::to_string(page)};
    args.push_back(pdf.string());
    args.push_back("-");
    return run("pdftotext", args);
}

std::string pdfInfo(const fs::path& pdf) { return run("pdfinfo", {pdf.string()}); }

// The value of one "Name:   value" line of pdfinfo.
std::string infoField(const std::string& info, const std::string& name) {
    const auto pos = info.find(name + ":");
    if (pos == std::string::npos) return {};
    auto start = info.find_first_not_of(' ', pos + name.size() + 1);
    const auto end = info.find('\n', start);
    return info.substr(start, end - start);
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size())) ++n;
    return n;
}

DeliveryReport sampleReport(ReportLang lang, int rows) {
    DeliveryReport r;
    r.lang = lang;
    r.appVersion = "1.2.3 (45)";
    r.folderName = "2026-03-14_A001";
    r.destination = "/media/raid/2026-03-14_A001";
    r.project = "Night";
    r.okCount = rows;
    r.bytesConfirmed = 123456789;
    r.jobID = "J-1";
    for (int i = 0; i < rows; ++i) {
        ReportRow row;
        row.file = "CLIPS/A001C" + std::to_string(1000 + i) + ".mov";
        row.sizeBytes = 1000 + i;
        row.srcHash = row.dstHash = "0123456789abcdef";
        row.status = RowStatus::ok();
        r.rows.push_back(row);
    }
    return r;
}

void writePng(const fs::path& path, int width, int height) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
}

// A tmpfs of the given size mounted over `where` for the test's life, in a mount namespace of
// this thread's own where the kernel allows one; always unmounted.
class SmallTmpfs {
public:
    SmallTmpfs(const fs::path& where, const std::string& size) : where_(where) {
        fs::create_directories(where);
        if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path where_;
    bool mounted_ = false;
    std::string error_;
};

// Fills the file system holding `folder` until a write fails with ENOSPC.
bool fillUp(const fs::path& folder) {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    bool full = false;
    for (int i = 0; i < 100000; ++i) {
        if (::write(fd, block.data(), block.size()) < 0) {
            full = errno == ENOSPC;
            break;
        }
    }
    // A partial page may still be free; top it off byte by byte.
    while (full && ::write(fd, "x", 1) == 1) {
    }
    ::close(fd);
    return full;
}

}  // namespace

TEST(DeliveryReportPDFLayout, PaginationWithFakeHeights) {
    using reportpdf::paginate;
    using Pages = std::vector<std::vector<std::size_t>>;
    struct Case {
        const char* name;
        double room;
        std::vector<double> heights;
        Pages pages;
    } cases[] = {
        {"no rows: one empty page", 400, {}, {{}}},
        {"all fit on page 1", 100, {30, 30, 40}, {{0, 1, 2}}},
        {"overflow continues on page 2", 100, {30, 30, 50, 20}, {{0, 1}, {2, 3}}},
        {"no room on page 1: rows start on page 2", 10, {30, 30}, {{}, {0, 1}}},
        {"later pages hold 668 points", 0, std::vector<double>(3, 334), {{}, {0, 1}, {2}}},
        {"a row taller than a page gets one of its own", 50, {20, 700, 20}, {{0}, {1}, {2}}},
        {"a tall row on an empty later page stays there", -5, {700, 10}, {{}, {0}, {1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(paginate(c.room, c.heights), c.pages) << c.name;
    EXPECT_DOUBLE_EQ(reportpdf::firstPageRoom(300, 14, 0), 694 - (300 + 14 + 4) - 16);
    EXPECT_DOUBLE_EQ(reportpdf::firstPageRoom(300, 14, 24), 694 - (300 + 14 + 4 + 24) - 16);
}

TEST(DeliveryReportPDFLayout, LogoScalesIntoItsBox) {
    struct Case {
        int w, h;
        double width, height;
    } cases[] = {{1000, 100, 110, 11}, {50, 50, 26, 26}, {10, 1, 110, 11}, {100, 1000, 2.6, 26}};
    for (const Case& c : cases) {
        const reportpdf::Rect r = reportpdf::logoRect(c.w, c.h);
        EXPECT_DOUBLE_EQ(r.width, c.width) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(r.height, c.height) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(r.x + r.width, 553);
        EXPECT_DOUBLE_EQ(r.y + r.height, 798);
    }
}

TEST(DeliveryReportPDF, OnePageReportReadFromOutside) {
    testsupport::TempDir dir;
    const fs::path pdf = dir / "offload_report.pdf";
    const DeliveryReport r = sampleReport(ReportLang::en, 0);
    const ReportWriteResult result = r.writePDF(pdf.string(), nullptr);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(result.error, std::nullopt);

    const std::string info = pdfInfo(pdf);
    EXPECT_EQ(infoField(info, "Pages"), "1");
    EXPECT_EQ(infoField(info, "Title"), "Delivery report — 2026-03-14_A001");
    EXPECT_EQ(infoField(info, "Creator"), "Tallyport 1.2.3 (45)");
    EXPECT_NE(infoField(info, "Page size").find("595 x 842"), std::string::npos);

    const std::string text = pdfText(pdf);
    EXPECT_NE(text.find("Page 1 of 1"), std::string::npos);
    EXPECT_NE(text.find("Generated by Tallyport 1.2.3 (45) on "), std::string::npos);
    EXPECT_NE(text.find("The verdict and figures come from the Tallyport verification engine"), std::string::npos);
    EXPECT_NE(text.find("VERIFIED"), std::string::npos);
    EXPECT_NE(text.find("DELIVERY REPORT"), std::string::npos);  // the kind label, no logo given
    EXPECT_NE(text.find("Files (0)"), std::string::npos);
    EXPECT_NE(text.find("CHECKSUM"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / ".offload_report.pdf.tmp"));
}

TEST(DeliveryReportPDF, ACopyThatSharesItsDiskSaysSo) {
    testsupport::TempDir dir;
    const fs::path pdf = dir / "offload_report.pdf";
    DeliveryReport r = sampleReport(ReportLang::en, 3);
    ASSERT_TRUE(r.writePDF(pdf.string(), nullptr).ok);
    EXPECT_EQ(pdfText(pdf).find("one disk"), std::string::npos);

    r.sameDiskDestinations = {"/media/raid/B"};
    r.notes = "Second unit";
    ASSERT_TRUE(r.writePDF(pdf.string(), nullptr).ok);
    std::string text = pdfText(pdf);
    std::replace(text.begin(), text.end(), '\n', ' ');
    const auto notice = text.find("Both copies are on one disk — if the disk fails, both are lost. On the same disk: "
                                  "/media/raid/B");
    EXPECT_NE(notice, std::string::npos) << text;
    EXPECT_LT(notice, text.find("Notes: Second unit"));
    EXPECT_LT(notice, text.find("Files (3)"));
}

TEST(DeliveryReportPDF, RomanianTextKeepsItsDiacritics) {
    testsupport::TempDir dir;
    const fs::path pdf = dir / "raport.pdf";
    DeliveryReport r = sampleReport(ReportLang::ro, 2);
    r.folderName = "Pădurea_Neagră";
    r.notes = "ă î â ș ț Ă Î Â Ș Ț — año ñ ≠";
    r.rows[1].status = RowStatus::ok(true);
    r.okCount = 2;
    r.recoveredCount = 1;
    ASSERT_TRUE(r.writePDF(pdf.string(), nullptr).ok);
    EXPECT_EQ(infoField(pdfInfo(pdf), "Title"), "Raport de livrare — Pădurea_Neagră");
    const std::string text = pdfText(pdf);
    for (const char* expected : {"Raport de livrare — Pădurea_Neagră", "Destinație: ", "VERIFICAT, CU AVERTISMENTE",
                                 "Reușite abia la reîncercare: 1", "ă î â ș ț Ă Î Â Ș Ț — año ñ ≠", "Fișiere (2)",
                                 "FIȘIER", "MĂRIME", "Confirmat, la", "sursă = copie", "Pagina 1 din 1",
                                 "Verdictul și cifrele provin din motorul de verificare"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

TEST(DeliveryReportPDF, RowsContinueOnLaterPagesWithTheirHeader) {
    testsupport::TempDir dir;
    const fs::path pdf = dir / "long.pdf";
    DeliveryReport r = sampleReport(ReportLang::en, 120);
    r.okCount = 130;  // more files than rows: the sample notice
    ASSERT_TRUE(r.writePDF(pdf.string(), nullptr).ok);
    const int pages = std::stoi(infoField(pdfInfo(pdf), "Pages"));
    ASSERT_GE(pages, 3);
    EXPECT_NE(pdfText(pdf, 1).find("Showing 120 of 130 files"), std::string::npos);
    std::size_t rowsSeen = 0;
    for (int page = 1; page <= pages; ++page) {
        const std::string text = pdfText(pdf, page);
        EXPECT_NE(text.find("Page " + std::to_string(page) + " of " + std::to_string(pages)), std::string::npos);
        EXPECT_NE(text.find("CHECKSUM"), std::string::npos) << "table header on page " << page;
        rowsSeen += occurrences(text, "CLIPS/A001C");
        if (page > 1) {
            EXPECT_NE(text.find("DELIVERY REPORT"), std::string::npos);
        }
    }
    EXPECT_EQ(rowsSeen, 120u);
    EXPECT_NE(pdfText(pdf, pages).find("CLIPS/A001C1119.mov"), std::string::npos);
}

TEST(DeliveryReportPDF, NamesAreDrawnAsPlainTextNeverMarkup) {
    testsupport::TempDir dir;
    const fs::path pdf = dir / "hostile.pdf";
    DeliveryReport r = sampleReport(ReportLang::en, 1);
    const std::string hostile = "<b>bold</b> & <span foreground=\"red\">x</span>";
    r.folderName = r.project = r.rows[0].file = r.rows[0].error = hostile;
    r.rows[0].status = RowStatus::error();
    r.okCount = 0;
    r.failCount = 1;
    r.rows.push_back(r.rows[0]);
    r.rows[1].file = std::string("bad\xff.mov");
    r.mediaLine = [](const ReportRow& row) -> std::optional<std::string> { return "3840×2160 · line of " + row.file; };
    ASSERT_TRUE(r.writePDF(pdf.string(), nullptr).ok);
    const std::string text = pdfText(pdf);
    EXPECT_GE(occurrences(text, "<b>bold</b> &"), 3u) << text;
    EXPECT_NE(text.find("3840×2160 · line of <b>bold</b>"), std::string::npos) << text;
    EXPECT_NE(text.find("bad\xEF\xBF\xBD.mov"), std::string::npos) << text;
}

// Names that would pass for others (U+202E turns "gnp.exe.mov" into "vom.exe.png") or hide
// characters (U+200F, U+061C) are printed with their controls as visible marks, in the file
// table and in the production's texts alike.
TEST(DeliveryReportPDF, FormatControlsInNamesArePrintedVisibly) {
    testsupport::TempDir dir;
    const fs::path pdf = dir / "spoof.pdf";
    DeliveryReport r = sampleReport(ReportLang::en, 3);
    r.rows[0].file = "\u202Egnp.exe.mov";
    r.rows[1].file = "a \u200F b \u061C.mov";
    r.rows[2].file = "\u05E9\u05DC\u05D5\u05DD.mov";  // a Hebrew name: its own order, nothing else's
    r.operatorName = "Op \u202E RLO";
    r.client = "\u2067ACME\u2069 Films";
    r.folderName = "Day\u200E1";
    ASSERT_TRUE(r.writePDF(pdf.string(), nullptr).ok);
    const std::string text = pdfText(pdf);
    for (const char* shown : {"⟨U+202E⟩gnp.exe.mov", "a ⟨U+200F⟩ b ⟨U+061C⟩.mov", "Op ⟨U+202E⟩ RLO",
                              "⟨U+2067⟩ACME⟨U+2069⟩ Films", "Day⟨U+200E⟩1"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
    for (const char* spoofed : {"vom.exe.png", "OLR", "\u202E", "\u200F", "\u061C", "\u2067"})
        EXPECT_EQ(text.find(spoofed), std::string::npos) << spoofed << " in\n" << text;
}

// The hidden characters the name rule shows: joiners and default-ignorable letters that draw
// nothing, line breaks that would join or split a name, a tab and a terminal's escape. Each is
// printed as its mark in a row's name, the folder, the client and the operator; no name is read
// without its mark, and none is reordered.
TEST(DeliveryReportPDF, EveryHiddenCharacterOfANameIsPrintedAsItsMark) {
    const std::pair<const char*, const char*> hidden[] = {
        {"\u200D", "⟨U+200D⟩"}, {"\u034F", "⟨U+034F⟩"}, {"\u3164", "⟨U+3164⟩"}, {"\u202E", "⟨U+202E⟩"},
        {"\r", "⟨U+000D⟩"},     {"\n", "⟨U+000A⟩"},     {"\t", "⟨U+0009⟩"},     {"\x1b", "⟨U+001B⟩"},
    };
    testsupport::TempDir dir;
    DeliveryReport r = sampleReport(ReportLang::en, static_cast<int>(std::size(hidden)));
    for (std::size_t i = 0; i < std::size(hidden); ++i)
        r.rows[i].file = std::string("C00") + hidden[i].first + "0" + std::to_string(i) + ".MP4";
    r.client = std::string("Cli") + hidden[5].first + "ent" + hidden[0].first + "X";
    r.operatorName = std::string("Op") + hidden[4].first + "er" + hidden[7].first + "[31m";
    r.folderName = std::string("Day") + hidden[3].first + "1A" + hidden[2].first;
    const fs::path pdf = dir / "hidden.pdf";
    ASSERT_TRUE(r.writePDF(pdf.string(), nullptr).ok);
    // Lines joined: a long name may be wrapped in its column.
    std::string text = pdfText(pdf);
    std::string joined;
    for (char c : text)
        if (c != '\n') joined.push_back(c);
    for (std::size_t i = 0; i < std::size(hidden); ++i) {
        const std::string shown = std::string("C00") + hidden[i].second + "0" + std::to_string(i) + ".MP4";
        EXPECT_NE(joined.find(shown), std::string::npos) << shown << " in\n" << text;
        EXPECT_EQ(joined.find("C000" + std::to_string(i) + ".MP4"), std::string::npos) << i << " in\n" << text;
    }
    for (const std::string shown : {"Cli⟨U+000A⟩ent⟨U+200D⟩X", "Op⟨U+000D⟩er⟨U+001B⟩[31m", "Day⟨U+202E⟩1A⟨U+3164⟩"})
        EXPECT_NE(joined.find(shown), std::string::npos) << shown << " in\n" << text;
    for (const char* raw : {"\u200D", "\u034F", "\u3164", "\u202E", "\r", "\t", "\x1b"})
        EXPECT_EQ(text.find(raw), std::string::npos) << "a raw hidden character in\n" << text;
}

// A name longer than its column is broken over lines with nothing added: no hyphen that could
// be read as one of its characters. The hyphen a layout adds belongs to the glyphs of the
// character before it, so the text poppler reads back never shows one; the page is compared
// instead with the page of the same name broken by hand at the same places.
TEST(DeliveryReportPDF, ALongNameIsWrappedWithoutAHyphen) {
    testsupport::TempDir dir;
    std::string name = "CLIPS/";
    // Short words and spaces: a line may break between words, and breaks inside one too.
    for (int i = 0; name.size() < 251; ++i) name += i % 7 == 6 ? ' ' : "transfer"[i % 8];
    name += ".mov";
    ASSERT_EQ(name.size(), 255u);
    DeliveryReport wrapped = sampleReport(ReportLang::en, 1);
    wrapped.rows[0].file = name;
    const fs::path a = dir / "wrapped.pdf";
    ASSERT_TRUE(wrapped.writePDF(a.string(), nullptr).ok);

    // The lines the name was broken into, as poppler reads them (a space at a break is lost).
    const std::string text = pdfText(a);
    std::vector<std::string> lines;
    std::size_t taken = 0;
    for (std::size_t at = text.find("CLIPS/"); at != std::string::npos && taken < name.size();) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        ASSERT_EQ(name.compare(taken, line.size(), line), 0) << "line \"" << line << "\" in\n" << text;
        lines.push_back(line);
        taken += line.size();
        if (taken < name.size() && name[taken] == ' ') ++taken;
        at = end + 1;
    }
    ASSERT_GE(lines.size(), 3u) << text;
    ASSERT_EQ(taken, name.size());

    // The same name with a space at every break: a line then ends there without a hyphen, and a
    // space at the end of a line is not drawn. (A line feed would be shown as its mark.)
    DeliveryReport byHand = wrapped;
    byHand.rows[0].file.clear();
    for (const auto& line : lines) byHand.rows[0].file += (byHand.rows[0].file.empty() ? "" : " ") + line;
    const fs::path b = dir / "byhand.pdf";
    ASSERT_TRUE(byHand.writePDF(b.string(), nullptr).ok);
    run("pdftoppm", {"-r", "72", "-gray", "-f", "1", "-l", "1", a.string(), (dir / "a").string()});
    run("pdftoppm", {"-r", "72", "-gray", "-f", "1", "-l", "1", b.string(), (dir / "b").string()});
    EXPECT_TRUE(testsupport::readFile(dir / "a-1.pgm") == testsupport::readFile(dir / "b-1.pgm"));
}

TEST(DeliveryReportPDF, LogoOnThePageOneHeaderOnly) {
    testsupport::TempDir dir;
    for (const auto& [w, h, ppi] : std::vector<std::tuple<int, int, int>>{{1000, 100, 655}, {50, 50, 138}}) {
        const fs::path png = dir / ("logo" + std::to_string(w) + ".png");
        writePng(png, w, h);
        const std::optional<ReportLogo> logo = ReportLogo::load(png.string());
        ASSERT_TRUE(logo);
        EXPECT_EQ(logo->pixelWidth(), w);
        EXPECT_EQ(logo->pixelHeight(), h);
        const fs::path pdf = dir / ("logo" + std::to_string(w) + ".pdf");
        ASSERT_TRUE(sampleReport(ReportLang::en, 80).writePDF(pdf.string(), &*logo).ok);
        // pdfimages: page num type width height color comp bpc enc interp object ID x-ppi y-ppi …
        const std::string list = run("pdfimages", {"-list", pdf.string()});
        const auto rule = list.find("----\n");
        ASSERT_NE(rule, std::string::npos) << list;
        const std::string rows = list.substr(list.find('\n', rule) + 1);
        EXPECT_EQ(occurrences(rows, "\n"), 1u) << "one image in the document\n" << list;
        std::istringstream fields(rows);
        std::string page, num, type, width, height, color, comp, bpc, enc, interp, object, id, xppi;
        fields >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >> object >> id >> xppi;
        EXPECT_EQ(width, std::to_string(w));
        EXPECT_EQ(xppi, std::to_string(ppi)) << "drawn size follows from the resolution";
        EXPECT_EQ(pdfText(pdf, 1).find("DELIVERY REPORT"), std::string::npos);
        EXPECT_NE(pdfText(pdf, 2).find("DELIVERY REPORT"), std::string::npos);
    }
    testsupport::writeFile(dir / "not-an-image.png", "plain text");
    EXPECT_FALSE(ReportLogo::load((dir / "not-an-image.png").string()));
    EXPECT_FALSE(ReportLogo::load((dir / "missing.png").string()));
    EXPECT_FALSE(ReportLogo::load(""));
}

TEST(DeliveryReportPDF, ReplacesAnOlderFile) {
    testsupport::TempDir dir;
    const fs::path pdf = dir / "r.pdf";
    testsupport::writeFile(pdf, "old");
    ASSERT_TRUE(sampleReport(ReportLang::es, 3).writePDF(pdf.string(), nullptr).ok);
    EXPECT_EQ(testsupport::readFile(pdf).substr(0, 5), "%PDF-");
    EXPECT_NE(pdfText(pdf).find("Página 1 de 1"), std::string::npos);
}

TEST(DeliveryReportPDF, MissingFolderIsReportedNotWritten) {
    testsupport::TempDir dir;
    const std::string path = (dir / "gone" / "r.pdf").string();
    const ReportWriteResult result = sampleReport(ReportLang::en, 2).writePDF(path, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Raportul PDF nu a putut fi creat în \"" + path + "\": No such file or directory (errno " +
                                std::to_string(ENOENT) + ")");
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(DeliveryReportPDF, FullDiskIsReportedNotWrittenAndLeavesNoFile) {
    testsupport::TempDir dir;
    const fs::path mountPoint = dir / "small";
    SmallTmpfs tmpfs(mountPoint, "256k");
    if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << tmpfs.error() << "); needs root";
    const fs::path pdf = mountPoint / "offload_report.pdf";
    testsupport::writeFile(pdf, "previous report");
    ASSERT_TRUE(fillUp(mountPoint));

    const ReportWriteResult result = sampleReport(ReportLang::ro, 40).writePDF(pdf.string(), nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Raportul PDF nu a putut fi scris complet în \"" + pdf.string() +
                                "\": No space left on device (errno " + std::to_string(ENOSPC) + ")");
    EXPECT_EQ(testsupport::readFile(pdf), "previous report");
    EXPECT_FALSE(fs::exists(platform::atomicTemporaryPath(pdf)));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(mountPoint)) ++entries;
    EXPECT_EQ(entries, 2u);  // the filler and the previous report

    // With room again the same call succeeds.
    fs::remove(mountPoint / "filler");
    EXPECT_TRUE(sampleReport(ReportLang::ro, 40).writePDF(pdf.string(), nullptr).ok);
    EXPECT_EQ(testsupport::readFile(pdf).substr(0, 5), "%PDF-");
}

// Noncharacters are valid UTF-8 that cairo refuses when it maps glyphs back to text: drawn as
// U+FFFD, the report is the very same as one whose names held U+FFFD from the start.
TEST(DeliveryReportPDF, NamesWithNoncharactersAreDrawnAsTheReplacementCharacter) {
    testsupport::TempDir dir;
    DeliveryReport hostile = sampleReport(ReportLang::ro, 4);
    DeliveryReport replaced = hostile;
    const std::string noncharacters[] = {"\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xEF\xB7\x90", "\xF0\x9F\xBF\xBE"};
    for (std::size_t i = 0; i < 4; ++i) {
        hostile.rows[i].file = "CLIPS/A" + noncharacters[i] + ".MOV";
        replaced.rows[i].file = "CLIPS/A\xEF\xBF\xBD.MOV";
    }
    hostile.folderName = "Job" + noncharacters[0];
    replaced.folderName = "Job\xEF\xBF\xBD";
    hostile.notes = std::string("nul\0here", 8) + noncharacters[2];
    // NUL is a control: the name rule shows it as its mark before the PDF would refuse it.
    replaced.notes = "nul⟨U+0000⟩here\xEF\xBF\xBD";

    const fs::path a = dir / "hostile.pdf";
    const fs::path b = dir / "replaced.pdf";
    const ReportWriteResult written = hostile.writePDF(a.string(), nullptr);
    ASSERT_TRUE(written.ok) << written.error.value_or("");
    ASSERT_TRUE(replaced.writePDF(b.string(), nullptr).ok);
    EXPECT_NE(pdfText(a).find("CLIPS/A\xEF\xBF\xBD.MOV"), std::string::npos);

    // Every page, drawn by poppler, is the same picture in both.
    run("pdftoppm", {"-r", "40", "-gray", a.string(), (dir / "a").string()});
    run("pdftoppm", {"-r", "40", "-gray", b.string(), (dir / "b").string()});
    int pages = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("a-")) continue;
        ++pages;
        EXPECT_EQ(testsupport::readFile(entry.path()), testsupport::readFile(dir / ("b" + name.substr(1)))) << name;
    }
    EXPECT_GE(pages, 1);
}
