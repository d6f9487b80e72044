#include "Tallyport/records/DeliveryReport.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/core/FormatControls.h"
#include "Tallyport/core/UTF8.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/ReportDrawingLibraries.h"
#include "Tallyport/records/ReportLogo.h"
#include "Tallyport/records/ReportPDFLayout.h"
#include "Tallyport/records/ReportTextUtil.h"

#include "platform/AtomicFile.h"
#include "platform/Fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallyport {

namespace {

using namespace reportpdf;

// cairo's, Pango's and gdk-pixbuf's calls, once `writePDF` has found them loaded.
const ReportDrawingLibraries& drawing() { return *ReportDrawingLibraries::loaded(); }

// Fonts of the report: a sans-serif family and its monospaced companion, from fonts-dejavu-extra
// and fonts-dejavu-core; both cover Romanian and Spanish letters and the status symbols. The
// condensed cut keeps the summary band's figures and the table's columns close to the widths the
// layout was drawn for. The generic names are the fallback where they are missing.
constexpr const char* kSansFamily = "DejaVu Sans Condensed,DejaVu Sans,sans-serif";
constexpr const char* kMonoFamily = "DejaVu Sans Mono,monospace";

enum class Align { left, centre, right };
enum class Breaking { words, characters };

struct TextStyle {
    bool mono = false;
    double size = 0;
    bool semibold = false;
    ReportColor color;
    Align align = Align::left;
    Breaking breaking = Breaking::words;
};

TextStyle sans(double size, bool semibold, const ReportColor& color, Align align = Align::left) {
    return {false, size, semibold, color, align, Breaking::words};
}

TextStyle mono(double size, const ReportColor& color, Breaking breaking = Breaking::characters) {
    return {true, size, false, color, Align::left, breaking};
}

// The text with what the PDF cannot hold replaced by U+FFFD: bytes that are not UTF-8, NUL, and
// the Unicode noncharacters (U+FDD0 to U+FDEF and the last two code points of every plane), which
// cairo refuses when it maps the glyphs back to text. Refused, they would lose the whole document.
std::string drawableText(std::string_view text) {
    const std::string valid = replacingInvalidUTF8(text);
    std::string out;
    out.reserve(valid.size());
    std::size_t at = 0;
    while (at < valid.size()) {
        char32_t cp = 0;
        const std::size_t length = decodeUTF8(valid, at, cp);
        const bool nonCharacter = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
        if (cp == 0 || nonCharacter) {
            appendUTF8(out, 0xFFFD);
        } else {
            out.append(valid, at, length);
        }
        at += length;
    }
    return out;
}

// A name or a user's text as the report shows it, by the name rule: hidden characters as visible
// marks, isolated so that its direction reaches nothing outside it.
std::string shown(std::string_view text) { return tallyport::isolatedName(text); }
std::string isolatedName(std::string_view text) { return tallyport::isolatedName(text); }

struct GObjectUnref {
    void operator()(void* object) const { drawing().g_object_unref(object); }
};
struct AttrListUnref {
    void operator()(PangoAttrList* list) const { drawing().pango_attr_list_unref(list); }
};

// The process's one Pango font map, made by the first report and kept: a font map of its own for
// each report would find, load and cache the fonts again every time. Pango's objects may not be
// used by two threads at once (its default font map is one per thread for that reason), and
// reports for several destinations are drawn side by side, so every use of it (the context, the
// layouts measured, kept and drawn) happens under `textSettingLock`, one report at a time; only
// cairo's putting of a drawn page into its document, which uses no Pango object, goes outside it.
// The lock is never held over a call of a disk: the document is drawn into memory and written after.
std::mutex& textSettingLock() {
    static std::mutex lock;
    return lock;
}

PangoFontMap* sharedFontMap() {
    static PangoFontMap* const fontMap = drawing().pango_cairo_font_map_new();
    return fontMap;
}

// The report's one Pango context on the shared font map, made by the first report and kept, so
// that a layout made for one report can be drawn in the next. Used only under `textSettingLock`.
PangoContext* sharedContext() {
    static PangoContext* const context = [] {
        PangoContext* made = drawing().pango_font_map_create_context(sharedFontMap());
        drawing().pango_context_set_base_dir(made, PANGO_DIRECTION_LTR);
        drawing().pango_cairo_context_set_resolution(made, 72);
        // Unhinted metrics, so a text measures the same when it is sized and when it is drawn.
        cairo_font_options_t* options = drawing().cairo_font_options_create();
        drawing().cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        drawing().cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        drawing().pango_cairo_context_set_font_options(made, options);
        drawing().cairo_font_options_destroy(options);
        return made;
    }();
    return context;
}

// The layouts of the last report drawn, by text, style and width, kept for the next while a job
// keeps them (`KeptReportLayouts`): the reports of one job's destinations show the same rows, and
// a row's layout (a long name broken over many lines above all) costs far more than drawing it. A
// layout depends on nothing else (the colour is the drawing's), so a kept one draws exactly what a
// new one would. At a report's end what it did not use goes; the texts kept are bounded, so a
// report of many failures keeps only part of them; once no job keeps them, all go, so a job's
// rows never outlast it. Used only under `textSettingLock`.
class LayoutCache {
public:
    // Never destroyed, as the font map its layouts use: nothing is unmade as the process ends.
    static LayoutCache& shared() {
        static LayoutCache* const cache = new LayoutCache;
        return *cache;
    }

    std::shared_ptr<PangoLayout> find(const std::string& key) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) return nullptr;
        found->second.report = report_;
        return found->second.layout;
    }

    void keep(std::string key, std::shared_ptr<PangoLayout> layout) {
        if (textKept_ + key.size() > kTextBudget) return;
        textKept_ += key.size();
        entries_.insert_or_assign(std::move(key), Entry{std::move(layout), report_});
    }

    void beginReport() { ++report_; }

    // Drops what the report that ends did not use; with no job keeping them, all of it.
    void endReport() {
        if (keepers_ == 0) {
            dropAll();
            return;
        }
        std::erase_if(entries_, [this](const auto& item) {
            if (item.second.report == report_) return false;
            textKept_ -= item.first.size();
            return true;
        });
    }

    // A job's reports keep their layouts for one another while it holds them; once no job does,
    // none is kept (the next job's rows are others).
    void addKeeper() { ++keepers_; }
    void dropKeeper() {
        if (--keepers_ == 0) dropAll();
    }
    // Rows laid out ahead with no job to keep them go as soon as they are made.
    void dropUnkept() {
        if (keepers_ == 0) dropAll();
    }

    std::size_t size() const { return entries_.size(); }

private:
    // About 1 MiB of text: a report of 500 rows with names of a thousand characters.
    static constexpr std::size_t kTextBudget = std::size_t{1} << 20;

    struct Entry {
        std::shared_ptr<PangoLayout> layout;
        std::uint64_t report = 0;  // the last report that used it
    };
    void dropAll() {
        entries_.clear();
        textKept_ = 0;
    }

    std::unordered_map<std::string, Entry> entries_;
    std::size_t textKept_ = 0;
    std::uint64_t report_ = 0;
    int keepers_ = 0;
};

// One report's use of the kept layouts, under `textSettingLock`: what it did not use goes at its end.
class KeptLayoutsOfOneReport {
public:
    KeptLayoutsOfOneReport() { LayoutCache::shared().beginReport(); }
    ~KeptLayoutsOfOneReport() { LayoutCache::shared().endReport(); }
    KeptLayoutsOfOneReport(const KeptLayoutsOfOneReport&) = delete;
    KeptLayoutsOfOneReport& operator=(const KeptLayoutsOfOneReport&) = delete;
};

// Lays out plain text (never markup: file names may hold "<" and "&") with the report's fonts at
// 72 units per inch, so that sizes are PDF points. Used (its layouts included) only under
// `textSettingLock`. Its layouts may have been made before (`LayoutCache`), and are kept.
class TextSetter {
public:
    std::shared_ptr<PangoLayout> layout(const std::string& text, const TextStyle& style, double width) const {
        const int pangoWidth = static_cast<int>(std::lround(width * PANGO_SCALE));
        const int pangoSize = static_cast<int>(std::lround(style.size * PANGO_SCALE));
        std::string key;
        key.reserve(text.size() + 32);
        key.append(std::to_string(pangoWidth)).append(1, ' ').append(std::to_string(pangoSize));
        key.append(1, style.mono ? 'm' : 's').append(1, style.semibold ? 'b' : 'r');
        key.append(1, static_cast<char>('0' + static_cast<int>(style.align)));
        key.append(1, static_cast<char>('0' + static_cast<int>(style.breaking))).append(1, ' ').append(text);
        if (auto kept = LayoutCache::shared().find(key)) return kept;
        std::shared_ptr<PangoLayout> made(drawing().pango_layout_new(sharedContext()), GObjectUnref());
        PangoLayout* layout = made.get();
        const std::string valid = drawableText(text);
        drawing().pango_layout_set_text(layout, valid.c_str(), static_cast<int>(valid.size()));
        PangoFontDescription* font = drawing().pango_font_description_new();
        drawing().pango_font_description_set_family(font, style.mono ? kMonoFamily : kSansFamily);
        drawing().pango_font_description_set_weight(font, style.semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL);
        drawing().pango_font_description_set_absolute_size(font, style.size * PANGO_SCALE);
        drawing().pango_layout_set_font_description(layout, font);
        drawing().pango_font_description_free(font);
        drawing().pango_layout_set_width(layout, pangoWidth);
        drawing().pango_layout_set_wrap(layout,
                                        style.breaking == Breaking::words ? PANGO_WRAP_WORD_CHAR : PANGO_WRAP_CHAR);
        drawing().pango_layout_set_spacing(layout, static_cast<int>(std::lround(kLineSpacing * PANGO_SCALE)));
        drawing().pango_layout_set_alignment(layout, style.align == Align::left    ? PANGO_ALIGN_LEFT
                                                     : style.align == Align::right ? PANGO_ALIGN_RIGHT
                                                                                   : PANGO_ALIGN_CENTER);
        // The document reads left to right whatever a name starts with; a name written right to
        // left keeps its own order inside its paragraph without turning the page around.
        drawing().pango_layout_set_auto_dir(layout, FALSE);
        // A line broken inside a name gets no hyphen: a printed "-" could be read as part of it.
        std::unique_ptr<PangoAttrList, AttrListUnref> attributes(drawing().pango_attr_list_new());
        drawing().pango_attr_list_insert(attributes.get(), drawing().pango_attr_insert_hyphens_new(FALSE));
        drawing().pango_layout_set_attributes(layout, attributes.get());
        LayoutCache::shared().keep(std::move(key), made);
        return made;
    }

    // The block's height: the layout's height at that width, rounded up to a whole point.
    double height(const std::string& text, const TextStyle& style, double width) const {
        return heightOf(layout(text, style, width).get());
    }

    static double heightOf(PangoLayout* layout) {
        PangoRectangle logical;
        drawing().pango_layout_get_extents(layout, nullptr, &logical);
        return std::ceil(static_cast<double>(logical.height) / PANGO_SCALE);
    }
};

// A text with its style, laid out at a width. A cell of several paragraphs (the file cell) is a
// list of these stacked with a paragraph gap between them.
struct Paragraph {
    std::string text;
    TextStyle style;
    // The layout its height was measured with, at `measuredWidth`: drawn as it is, once, rather
    // than laid out a second time.
    mutable std::shared_ptr<PangoLayout> measured = nullptr;
    mutable double measuredWidth = 0;
};

struct Cell {
    std::vector<Paragraph> paragraphs;
};

struct Row {
    Cell cells[5];
    double height = 0;
};

double columnTextWidth(std::size_t column) { return kColumnWidths[column] - 2 * kCellInset; }

double cellHeight(const TextSetter& setter, const Cell& cell, double width) {
    double h = 0;
    for (std::size_t i = 0; i < cell.paragraphs.size(); ++i) {
        if (i > 0) h += kParagraphGap;
        const Paragraph& paragraph = cell.paragraphs[i];
        paragraph.measured = setter.layout(paragraph.text, paragraph.style, width);
        paragraph.measuredWidth = width;
        h += TextSetter::heightOf(paragraph.measured.get());
    }
    return h;
}

// Drawing in PDF points with the origin at the bottom-left, over cairo's top-left space.
class Painter {
public:
    Painter(cairo_t* cr, const TextSetter& setter) : cr_(cr), setter_(setter) {}

    static double flip(double y) { return kPageHeight - y; }

    void setColor(const ReportColor& c) { drawing().cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha); }

    // Draws a block with its top at y; returns its height.
    double block(const std::string& text, const TextStyle& style, double x, double top, double width) {
        return draw(setter_.layout(text, style, width).get(), style, x, top);
    }

    double block(const Paragraph& paragraph, double x, double top, double width) {
        if (!paragraph.measured || paragraph.measuredWidth != width) {
            return block(paragraph.text, paragraph.style, x, top, width);
        }
        const std::shared_ptr<PangoLayout> layout = std::exchange(paragraph.measured, nullptr);
        return draw(layout.get(), paragraph.style, x, top);
    }

    double cell(const Cell& cell, double x, double top, double width) {
        double y = top;
        for (std::size_t i = 0; i < cell.paragraphs.size(); ++i) {
            if (i > 0) y -= kParagraphGap;
            y -= block(cell.paragraphs[i], x, y, width);
        }
        return top - y;
    }

    void fillRect(double x, double bottom, double width, double height, const ReportColor& color) {
        setColor(color);
        drawing().cairo_rectangle(cr_, x, flip(bottom + height), width, height);
        drawing().cairo_fill(cr_);
    }

    void strokeRect(double x, double bottom, double width, double height, const ReportColor& color, double lineWidth) {
        setColor(color);
        drawing().cairo_set_line_width(cr_, lineWidth);
        drawing().cairo_rectangle(cr_, x, flip(bottom + height), width, height);
        drawing().cairo_stroke(cr_);
    }

    void line(double x1, double y1, double x2, double y2, const ReportColor& color, double lineWidth) {
        setColor(color);
        drawing().cairo_set_line_width(cr_, lineWidth);
        drawing().cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
        drawing().cairo_move_to(cr_, x1, flip(y1));
        drawing().cairo_line_to(cr_, x2, flip(y2));
        drawing().cairo_stroke(cr_);
    }

    cairo_t* cr() const { return cr_; }

private:
    double draw(PangoLayout* layout, const TextStyle& style, double x, double top) {
        setColor(style.color);
        drawing().cairo_move_to(cr_, x, flip(top));
        drawing().pango_cairo_show_layout(cr_, layout);
        drawing().cairo_new_path(cr_);
        return TextSetter::heightOf(layout);
    }

    cairo_t* cr_;
    const TextSetter& setter_;
};

// The logo's pixels as a cairo image (premultiplied ARGB), or null.
cairo_surface_t* logoSurface(const ReportLogo& logo) {
    GdkPixbuf* pixbuf = logo.pixbuf();
    if (!pixbuf || drawing().gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        drawing().gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
        return nullptr;
    }
    const int width = drawing().gdk_pixbuf_get_width(pixbuf);
    const int height = drawing().gdk_pixbuf_get_height(pixbuf);
    const int channels = drawing().gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = drawing().gdk_pixbuf_get_has_alpha(pixbuf);
    if (channels < (alpha ? 4 : 3)) return nullptr;
    const int sourceStride = drawing().gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* source = drawing().gdk_pixbuf_read_pixels(pixbuf);
    cairo_surface_t* surface =
        drawing().cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
    if (drawing().cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        drawing().cairo_surface_destroy(surface);
        return nullptr;
    }
    drawing().cairo_surface_flush(surface);
    unsigned char* target = drawing().cairo_image_surface_get_data(surface);
    const int targetStride = drawing().cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const guchar* in = source + static_cast<std::ptrdiff_t>(y) * sourceStride;
        auto* out = reinterpret_cast<std::uint32_t*>(target + static_cast<std::ptrdiff_t>(y) * targetStride);
        for (int x = 0; x < width; ++x) {
            const guchar* p = in + static_cast<std::ptrdiff_t>(x) * channels;
            const unsigned a = alpha ? p[3] : 255;
            const auto premultiply = [a](unsigned c) { return (c * a + 127) / 255; };
            out[x] = (a << 24) | (premultiply(p[0]) << 16) | (premultiply(p[1]) << 8) | premultiply(p[2]);
        }
    }
    drawing().cairo_surface_mark_dirty(surface);
    return surface;
}

// The PDF's bytes on their way to the atomic file's temporary, gathered whole: cairo hands them over
// a few bytes at a time, a thousand pieces for a short report, and on a disk that answers each call
// slowly (a network or FUSE share) as many writes would take minutes; and the document is drawn
// under the text-setting lock, which no call of a disk may hold. Handed to the file in one write
// once drawn; the file keeps a failed write, so an incomplete document is never taken for a
// finished one.
class PdfStream {
public:
    explicit PdfStream(platform::AtomicFile& file) : file_(file) {}

    bool write(const unsigned char* data, unsigned int length) {
        try {
            pending_.append(reinterpret_cast<const char*>(data), length);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // Hands what is gathered to the file; false once any write of the file failed.
    bool flush() {
        const bool written = file_.write(pending_);
        pending_.clear();
        pending_.shrink_to_fit();
        return written;
    }

private:
    platform::AtomicFile& file_;
    std::string pending_;
};

cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length) {
    return static_cast<PdfStream*>(closure)->write(data, length) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// The text of a step of the file that failed: what was being done, where, and the system's
// reason; a full disk says so through its errno, and only then.
std::string fileError(const std::string& what, const std::string& path, int code) {
    return posixError(code, what + " \"" + path + "\"").description();
}

// The write of the document's bytes failed: the errno the file kept.
std::string writeError(platform::AtomicFile& file, const std::string& path) {
    return fileError("Raportul PDF nu a putut fi scris complet în", path, file.commit().error);
}

// Drawing failed inside cairo: its own reason, never a guess about the disk.
std::string drawingError(cairo_status_t status) {
    return std::string("Desenarea raportului PDF a eșuat: ") + drawing().cairo_status_to_string(status) + ".";
}

struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { drawing().cairo_surface_destroy(s); }
};
struct ContextDestroy {
    void operator()(cairo_t* c) const { drawing().cairo_destroy(c); }
};


// ---- the texts, built and measured before the file is opened ----

// The file table: its header cells and every row, each row as high as its tallest cell.
struct FileTable {
    std::array<Paragraph, 5> header;
    std::vector<Row> rows;
};

// The row shown at `index` (from 0) of the table.
Row fileRow(const DeliveryReport& report, const TextSetter& setter, const ReportRow& source, std::size_t index) {
    const ReportColor& ink = TPReportPalette::ink();
    const ReportColor& dim = TPReportPalette::dim();
    Row row;
    row.cells[0].paragraphs.push_back({std::to_string(index + 1), sans(7.5, false, dim, Align::right)});
    row.cells[1].paragraphs.push_back({shown(source.file), mono(7.5, ink)});
    if (const auto line = report.mediaLineFor(source))
        row.cells[1].paragraphs.push_back({shown(*line), sans(7, false, dim)});
    if (!source.error.empty())
        row.cells[1].paragraphs.push_back({shown(source.error), sans(7, false, TPReportPalette::fail())});
    row.cells[2].paragraphs.push_back({report.bytes(source.sizeBytes), sans(7.5, false, ink, Align::right)});
    row.cells[3].paragraphs.push_back({report.checksumText(source), mono(7, ink)});
    const ReportStatus status = report.statusText(source.status);
    row.cells[4].paragraphs.push_back({std::string(DeliveryReport::kindSymbol(status.kind)) + " " + status.text,
                                       sans(7.5, true, DeliveryReport::color(status.kind))});
    double tallest = 0;
    for (std::size_t c = 0; c < 5; ++c) tallest = std::max(tallest, cellHeight(setter, row.cells[c], columnTextWidth(c)));
    row.height = tallest + (kRowPaddingTop + kRowPaddingBottom);
    return row;
}

FileTable fileTable(const DeliveryReport& report, const TextSetter& setter) {
    const TextStyle headerStyle = sans(7, true, TPReportPalette::dim());
    FileTable table;
    table.header = {Paragraph{"#", headerStyle}, Paragraph{upperCased(report.t("col.file")), headerStyle},
                    Paragraph{upperCased(report.t("col.size")), headerStyle},
                    Paragraph{upperCased(report.t("col.checksum")), headerStyle},
                    Paragraph{upperCased(report.t("col.status")), headerStyle}};
    table.rows.reserve(report.rows.size());
    for (std::size_t i = 0; i < report.rows.size(); ++i)
        table.rows.push_back(fileRow(report, setter, report.rows[i], i));
    return table;
}

// A label with its value: a cell of the summary band, a row of the details.
struct Field {
    Paragraph label;
    Paragraph value;
};

// Page 1's opening block: its texts in their styles, and the heights that pagination needs,
// measured with the setter that later draws them.
struct OpeningBlock {
    Paragraph title;
    Paragraph destination;
    std::string verdict;
    ReportColor verdictColor;
    Paragraph verdictSymbol;
    Paragraph verdictTitle;
    Paragraph verdictHelp;
    std::vector<Field> summary;
    std::vector<Field> details;
    std::optional<Paragraph> sameDisk;
    std::optional<Paragraph> notes;
    Paragraph filesHeading;
    std::optional<Paragraph> sampleNotice;

    double verdictBoxHeight = 0;
    double sameDiskHeight = 0;  // the same-disk notice's text alone
    double notesHeight = 0;  // the notes' text alone
    double height = 0;       // from the title down to the files heading
    double filesHeadingHeight = 0;
    double sampleNoticeHeight = 0;  // with its gap; 0 without a notice
};

OpeningBlock openingBlockTexts(const DeliveryReport& report) {
    const ReportColor& ink = TPReportPalette::ink();
    const ReportColor& dim = TPReportPalette::dim();
    OpeningBlock block;
    block.title = {report.t("doc") + " \u2014 " + isolatedName(report.folderName), sans(17, true, ink)};
    block.destination = {report.t("destination") + ": " + isolatedName(report.destination), mono(8, dim)};
    block.verdict = report.verdict();
    block.verdictColor = report.verdictColor();
    block.verdictSymbol = {report.verdictSymbol(), sans(26, true, block.verdictColor, Align::centre)};
    block.verdictTitle = {report.verdictTitle(), sans(15, true, block.verdictColor)};
    block.verdictHelp = {report.verdictHelp(), sans(9, false, ink)};
    for (auto& [label, value] : report.summaryFields()) {
        block.summary.push_back({{upperCased(label), sans(6.5, true, dim)}, {shown(value), sans(9.5, true, ink)}});
    }
    const std::string monoLabels[3] = {report.t("f.job"), report.t("f.mhl"), report.t("f.csv")};
    for (auto& [label, value] : report.detailFields()) {
        const bool isMono = std::find(std::begin(monoLabels), std::end(monoLabels), label) != std::end(monoLabels);
        block.details.push_back(
            {{label, sans(8.5, false, dim)}, {shown(value), isMono ? mono(8.5, ink) : sans(8.5, false, ink)}});
    }
    if (const auto notice = report.sameDiskNotice()) block.sameDisk = Paragraph{shown(*notice), sans(8.5, false, ink)};
    if (!report.notes.empty())
        block.notes = Paragraph{report.t("f.notes") + ": " + "\u2068" + shownLines(report.notes) + "\u2069",
                                sans(8.5, false, ink)};
    const std::int64_t total = report.totalFiles();
    block.filesHeading = {report.t("files") + " (" + std::to_string(total) + ")", sans(11, true, ink)};
    if (static_cast<std::int64_t>(report.rows.size()) < total) {
        // The full list is sent for only where a whole CSV holds it.
        block.sampleNotice = Paragraph{formatText(report.t(report.csvFile ? "files.sample" : "files.sampleNoCSV"),
                                                  {std::to_string(report.rows.size()), std::to_string(total)}),
                                       sans(8, false, dim)};
    }
    return block;
}

void measureOpeningBlock(OpeningBlock& block, const TextSetter& setter) {
    const auto height = [&setter](const Paragraph& p, double width) { return setter.height(p.text, p.style, width); };
    const double verdictText =
        height(block.verdictTitle, kVerdictTextWidth) + kVerdictTextGap + height(block.verdictHelp, kVerdictTextWidth);
    block.verdictBoxHeight = std::max(verdictText, kVerdictTextMinHeight) + 2 * kVerdictBoxPadding;
    double detailsHeight = 0;
    for (const Field& d : block.details) {
        detailsHeight += std::max(height(d.label, kDetailLabelWidth), height(d.value, kDetailValueWidth)) + kDetailRowGap;
    }
    block.notesHeight = block.notes ? height(*block.notes, kNotesTextWidth) : 0;
    block.sameDiskHeight = block.sameDisk ? height(*block.sameDisk, kNotesTextWidth) : 0;
    const double notesRoom = (block.notes ? block.notesHeight + kNotesGap : 0) +
                             (block.sameDisk ? block.sameDiskHeight + kNotesGap : 0);
    block.height = height(block.title, kContentWidth) + kTitleGap + height(block.destination, kContentWidth) +
                   kDestinationGap + block.verdictBoxHeight + kVerdictBoxGap + kSummaryBandHeight + kSummaryBandGap +
                   detailsHeight + kDetailsGap + notesRoom;
    block.filesHeadingHeight = height(block.filesHeading, kContentWidth);
    block.sampleNoticeHeight = block.sampleNotice ? height(*block.sampleNotice, kContentWidth) + kSampleNoticeGap : 0;
}

OpeningBlock openingBlock(const DeliveryReport& report, const TextSetter& setter) {
    OpeningBlock block = openingBlockTexts(report);
    measureOpeningBlock(block, setter);
    return block;
}

// Page 1 holds as many rows as the opening block leaves room for; later pages, their own room.
std::vector<std::vector<std::size_t>> pagesOf(const OpeningBlock& opening, const FileTable& table) {
    std::vector<double> heights;
    heights.reserve(table.rows.size());
    for (const Row& row : table.rows) heights.push_back(row.height);
    return paginate(firstPageRoom(opening.height, opening.filesHeadingHeight, opening.sampleNoticeHeight), heights);
}

// ---- the document ----

// cairo's PDF surface writing into the atomic file, and the context that draws on it; `error`
// says why not when either could not be made.
struct PdfCanvas {
    std::unique_ptr<PdfStream> stream;  // outlives the surface that writes into it
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface;
    std::unique_ptr<cairo_t, ContextDestroy> context;
    std::optional<std::string> error;
};

PdfCanvas openCanvas(platform::AtomicFile& file, const std::string& path, const std::string& title,
                     const std::string& creator) {
    PdfCanvas canvas;
    canvas.stream = std::make_unique<PdfStream>(file);
    canvas.surface.reset(
        drawing().cairo_pdf_surface_create_for_stream(writeToFile, canvas.stream.get(), kPageWidth, kPageHeight));
    if (const cairo_status_t status = drawing().cairo_surface_status(canvas.surface.get());
        status != CAIRO_STATUS_SUCCESS) {
        canvas.error = file.failedStep() == platform::AtomicWriteStep::write ? writeError(file, path)
                                                                               : drawingError(status);
        return canvas;
    }
    drawing().cairo_pdf_surface_set_metadata(canvas.surface.get(), CAIRO_PDF_METADATA_TITLE,
                                             drawableText(title).c_str());
    drawing().cairo_pdf_surface_set_metadata(canvas.surface.get(), CAIRO_PDF_METADATA_CREATOR,
                                             drawableText(creator).c_str());
    canvas.context.reset(drawing().cairo_create(canvas.surface.get()));
    if (const cairo_status_t status = drawing().cairo_status(canvas.context.get()); status != CAIRO_STATUS_SUCCESS) {
        canvas.error = drawingError(status);
    }
    return canvas;
}

// How the drawing ended: cairo writes its last bytes when the surface is finished.
struct DrawnDocument {
    cairo_status_t drawn = CAIRO_STATUS_SUCCESS;
    cairo_status_t finished = CAIRO_STATUS_SUCCESS;
};

DrawnDocument finishDrawing(PdfCanvas& canvas) {
    DrawnDocument document;
    document.drawn = drawing().cairo_status(canvas.context.get());
    canvas.context.reset();
    drawing().cairo_surface_finish(canvas.surface.get());
    document.finished = drawing().cairo_surface_status(canvas.surface.get());
    canvas.surface.reset();
    return document;
}

// Ends the document once drawn: its bytes are handed to the file, which is flushed and renamed
// into place.
ReportWriteResult finishDocument(PdfCanvas& canvas, const DrawnDocument& document, platform::AtomicFile& file,
                                 const std::string& path) {
    const cairo_status_t drawn = document.drawn;
    const cairo_status_t finished = document.finished;
    canvas.stream->flush();
    // cairo reports a refused write of its stream as a write error; every other status is its own.
    if (file.failedStep() == platform::AtomicWriteStep::write) return {false, writeError(file, path)};
    if (drawn != CAIRO_STATUS_SUCCESS) return {false, drawingError(drawn)};
    if (finished != CAIRO_STATUS_SUCCESS) return {false, drawingError(finished)};
    // The flush, the close or the rename: the document is not in place. A folder that cannot be
    // flushed afterwards does not undo the rename.
    if (const platform::AtomicWriteResult committed = file.commit(); !committed.ok()) {
        return {false, fileError("Raportul PDF nu a putut fi finalizat în", path, committed.error)};
    }
    return {true, std::nullopt};
}

// ---- every page's frame ----

// What the frame of each page shows; only the page number and page 1's logo differ.
struct PageChrome {
    Paragraph productName;
    Paragraph documentKind;
    Paragraph footerGenerated;
    Paragraph footerBasis;
    std::string pageNumberPattern;
    TextStyle pageNumberStyle;
    int pageCount = 0;
    const ReportLogo* logo = nullptr;
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> logoImage;  // null without a logo cairo can draw
};

PageChrome pageChrome(const DeliveryReport& report, const ReportLogo* logo, int pageCount) {
    const ReportColor& dim = TPReportPalette::dim();
    PageChrome chrome;
    chrome.productName = {"Tallyport", sans(10, true, TPReportPalette::ink())};
    chrome.documentKind = {upperCased(report.t("doc")), sans(7.5, true, dim, Align::right)};
    chrome.footerGenerated = {formatText(report.t("footer.gen"), {report.appVersion, report.date(report.generatedAt)}),
                              sans(7, false, dim)};
    chrome.footerBasis = {report.t("footer.basis"), sans(7, false, dim)};
    chrome.pageNumberPattern = report.t("footer.page");
    chrome.pageNumberStyle = sans(7.5, true, dim, Align::right);
    chrome.pageCount = pageCount;
    chrome.logo = logo;
    chrome.logoImage.reset(logo ? logoSurface(*logo) : nullptr);
    return chrome;
}

// The product mark, drawn in its own 20-point square in cairo's orientation (y downwards).
void drawMark(Painter& paint) {
    cairo_t* cr = paint.cr();
    drawing().cairo_save(cr);
    drawing().cairo_translate(cr, kMarkLeft, Painter::flip(kMarkTop));
    paint.setColor(TPReportPalette::amber());
    drawing().cairo_set_line_width(cr, 2);
    drawing().cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    drawing().cairo_move_to(cr, 4, 3.5);
    drawing().cairo_line_to(cr, 4, 11);
    drawing().cairo_move_to(cr, 8, 3.5);
    drawing().cairo_line_to(cr, 8, 11);
    drawing().cairo_move_to(cr, 2.5, 16.5);
    drawing().cairo_curve_to(cr, 7, 16.5, 12, 12, 17, 4.5);
    drawing().cairo_stroke(cr);
    paint.setColor(TPReportPalette::ink());
    drawing().cairo_arc(cr, 15.6, 15.6, 2.6, 0, 2 * M_PI);
    drawing().cairo_fill(cr);
    drawing().cairo_restore(cr);
}

void drawLogo(Painter& paint, const ReportLogo& logo, cairo_surface_t* image) {
    cairo_t* cr = paint.cr();
    const Rect r = logoRect(logo.pixelWidth(), logo.pixelHeight());
    drawing().cairo_save(cr);
    drawing().cairo_translate(cr, r.x, Painter::flip(r.y + r.height));
    drawing().cairo_scale(cr, r.width / logo.pixelWidth(), r.height / logo.pixelHeight());
    drawing().cairo_set_source_surface(cr, image, 0, 0);
    drawing().cairo_pattern_set_filter(drawing().cairo_get_source(cr), CAIRO_FILTER_GOOD);
    drawing().cairo_paint(cr);
    drawing().cairo_restore(cr);
}

void drawPageChrome(Painter& paint, const PageChrome& chrome, int pageNumber) {
    drawMark(paint);
    paint.block(chrome.productName, kProductNameLeft, kProductNameTop, kProductNameWidth);
    if (pageNumber == 1 && chrome.logo && chrome.logoImage) {
        drawLogo(paint, *chrome.logo, chrome.logoImage.get());
    } else {
        paint.block(chrome.documentKind, kDocumentKindLeft, kDocumentKindTop, kDocumentKindWidth);
    }
    paint.line(kLeft, kHeaderRuleY, kRight, kHeaderRuleY, TPReportPalette::ink(), kHeaderRuleWidth);
    paint.line(kLeft, kFooterRuleY, kRight, kFooterRuleY, TPReportPalette::rule(), kThinRuleWidth);
    paint.block(chrome.footerGenerated, kLeft, kFooterFirstLineTop, kFooterTextWidth);
    paint.block(chrome.footerBasis, kLeft, kFooterSecondLineTop, kFooterTextWidth);
    paint.block(formatText(chrome.pageNumberPattern, {std::to_string(pageNumber), std::to_string(chrome.pageCount)}),
                chrome.pageNumberStyle, kPageNumberLeft, kFooterFirstLineTop, kPageNumberWidth);
}

// ---- page 1's opening block ----

void drawVerdictBox(Painter& paint, const OpeningBlock& block, double top) {
    const double height = block.verdictBoxHeight;
    cairo_t* cr = paint.cr();
    drawing().cairo_save(cr);
    if (block.verdict == "cancelled") {
        drawing().cairo_set_dash(cr, kCancelledVerdictDash, 2, 0);
    } else if (block.verdict == "verifiedWithWarnings") {
        drawing().cairo_set_dash(cr, kWarningsVerdictDash, 2, 0);
    }
    paint.strokeRect(kLeft + kVerdictOutlineInset, top - height + kVerdictOutlineInset,
                     kContentWidth - 2 * kVerdictOutlineInset, height - 2 * kVerdictOutlineInset, block.verdictColor,
                     block.verdict == "failed" ? kFailedVerdictOutlineWidth : kVerdictOutlineWidth);
    drawing().cairo_set_dash(cr, nullptr, 0, 0);
    drawing().cairo_restore(cr);
    paint.fillRect(kLeft, top - height, kVerdictBarWidth, height, block.verdictColor);
    paint.block(block.verdictSymbol, kVerdictSymbolLeft, top - (height - kVerdictSymbolHeight) / 2, kVerdictSymbolWidth);
    const double titleHeight = paint.block(block.verdictTitle, kVerdictTextLeft, top - kVerdictBoxPadding, kVerdictTextWidth);
    paint.block(block.verdictHelp, kVerdictTextLeft, top - kVerdictBoxPadding - titleHeight - kVerdictTextGap,
                kVerdictTextWidth);
}

void drawSummaryBand(Painter& paint, const std::vector<Field>& summary, double top) {
    const ReportColor& rule = TPReportPalette::rule();
    paint.strokeRect(kLeft, top - kSummaryBandHeight, kContentWidth, kSummaryBandHeight, rule, kThinRuleWidth);
    const double cellWidth = kContentWidth / static_cast<double>(summary.size());
    const double textWidth = cellWidth - (kSummaryTextLeftInset + kSummaryTextRightInset);
    for (std::size_t k = 0; k < summary.size(); ++k) {
        const double cellLeft = kLeft + static_cast<double>(k) * cellWidth;
        if (k > 0) paint.line(cellLeft, top, cellLeft, top - kSummaryBandHeight, rule, kThinRuleWidth);
        paint.block(summary[k].label, cellLeft + kSummaryTextLeftInset, top - kSummaryLabelOffset, textWidth);
        paint.block(summary[k].value, cellLeft + kSummaryTextLeftInset, top - kSummaryValueOffset, textWidth);
    }
}

// Returns the y below the last detail row.
double drawDetails(Painter& paint, const std::vector<Field>& details, double top) {
    double y = top;
    for (const Field& d : details) {
        const double labelHeight = paint.block(d.label, kLeft, y, kDetailLabelWidth);
        const double valueHeight = paint.block(d.value, kDetailValueLeft, y, kDetailValueWidth);
        y -= std::max(labelHeight, valueHeight) + kDetailRowGap;
    }
    return y;
}

// Returns the top of the file table.
double drawOpeningBlock(Painter& paint, const OpeningBlock& block) {
    double y = kFirstPageTop;
    y -= paint.block(block.title, kLeft, y, kContentWidth) + kTitleGap;
    y -= paint.block(block.destination, kLeft, y, kContentWidth) + kDestinationGap;
    drawVerdictBox(paint, block, y);
    const double summaryTop = y - (block.verdictBoxHeight + kVerdictBoxGap);
    drawSummaryBand(paint, block.summary, summaryTop);
    y = drawDetails(paint, block.details, summaryTop - (kSummaryBandHeight + kSummaryBandGap));
    y -= kDetailsGap;
    if (block.sameDisk) {
        paint.fillRect(kLeft, y - block.sameDiskHeight, kNotesBarWidth, block.sameDiskHeight, TPReportPalette::amber());
        paint.block(*block.sameDisk, kNotesTextLeft, y, kNotesTextWidth);
        y -= block.sameDiskHeight + kNotesGap;
    }
    if (block.notes) {
        paint.fillRect(kLeft, y - block.notesHeight, kNotesBarWidth, block.notesHeight, TPReportPalette::amber());
        paint.block(*block.notes, kNotesTextLeft, y, kNotesTextWidth);
        y -= block.notesHeight + kNotesGap;
    }
    y -= paint.block(block.filesHeading, kLeft, y, kContentWidth) + kFilesHeadingGap;
    if (block.sampleNotice) y -= paint.block(*block.sampleNotice, kLeft, y, kContentWidth) + kSampleNoticeGap;
    return y;
}

// ---- the file table of one page ----

void drawTableHeader(Painter& paint, const std::array<Paragraph, 5>& header, double top) {
    const double bottom = top - kTableHeaderHeight;
    paint.fillRect(kLeft, bottom, kContentWidth, kTableHeaderHeight, TPReportPalette::band());
    for (std::size_t c = 0; c < 5; ++c) {
        paint.block(header[c], kColumnLefts[c] + kCellInset, top - kTableHeaderTextOffset,
                    columnTextWidth(c));
    }
    paint.line(kLeft, bottom, kRight, bottom, TPReportPalette::ink(), kTableHeaderRuleWidth);
}

// The header opens the table on page 1 even without rows; a later page always holds some.
void drawTable(Painter& paint, const FileTable& table, const std::vector<std::size_t>& indexes, double top,
               bool firstPage) {
    if (firstPage || !indexes.empty()) drawTableHeader(paint, table.header, top);
    double y = top - kTableHeaderHeight;
    for (const std::size_t index : indexes) {
        const Row& row = table.rows[index];
        for (std::size_t c = 0; c < 5; ++c) {
            paint.cell(row.cells[c], kColumnLefts[c] + kCellInset, y - kRowPaddingTop, columnTextWidth(c));
        }
        y -= row.height;
        paint.line(kLeft, y, kRight, y, TPReportPalette::rule(), kThinRuleWidth);
    }
}

}  // namespace

ReportWriteResult DeliveryReport::writePDF(const std::string& path, const ReportLogo* logo) const {
    return writePDFAt(AT_FDCWD, path, path, logo);
}

ReportWriteResult DeliveryReport::writePDFAt(int folder, const std::string& name, const std::string& path,
                                             const ReportLogo* logo) const {
    // The libraries are loaded by the first report; nothing is written without them.
    if (!ReportDrawingLibraries::loaded()) {
        return {false, "Raportul PDF nu poate fi desenat: bibliotecile cairo și Pango nu pot fi încărcate (" +
                           ReportDrawingLibraries::loadError() + ")."};
    }
    // A temporary beside the final name, renamed only when complete.
    platform::AtomicWriteOptions atomic;
    atomic.temporary = platform::atomicTemporaryPath(name);
    platform::AtomicFile file =
        folder == AT_FDCWD ? platform::AtomicFile(name, atomic) : platform::AtomicFile(folder, name, atomic);
    if (!file.opened()) return {false, fileError("Raportul PDF nu a putut fi creat în", path, file.commit().error)};

    PdfCanvas canvas;
    DrawnDocument document;
    {
        // Everything that lays out or draws text, and goes with it (the layouts the table and the
        // page frames keep), under the lock; nothing in it waits on a disk.
        std::unique_lock textSetting(textSettingLock());
        const KeptLayoutsOfOneReport kept;
        const TextSetter setter;
        const FileTable table = fileTable(*this, setter);
        const OpeningBlock opening = openingBlock(*this, setter);
        const auto pages = pagesOf(opening, table);

        // The document's title in its properties is one line of text that no reader lays out.
        {
            // cairo dates the document with the local time.
            const std::lock_guard zone(localTimeLock());
            canvas = openCanvas(file, path, t("doc") + " \u2014 " + shownName(folderName), "Tallyport " + appVersion);
        }
        if (canvas.error) return {false, *canvas.error};

        Painter paint(canvas.context.get(), setter);
        const PageChrome chrome = pageChrome(*this, logo, static_cast<int>(pages.size()));
        for (int page = 1; page <= chrome.pageCount; ++page) {
            // cairo begins a page implicitly and ends it with show_page.
            drawPageChrome(paint, chrome, page);
            const double top = page == 1 ? drawOpeningBlock(paint, opening) : kLaterTableTop;
            drawTable(paint, table, pages[static_cast<std::size_t>(page - 1)], top, page == 1);
            // cairo puts the page drawn into the document (most of a page's cost) with no Pango
            // object: another report sets its text meanwhile.
            textSetting.unlock();
            drawing().cairo_show_page(canvas.context.get());
            textSetting.lock();
        }
        const std::lock_guard zone(localTimeLock());  // as it writes the date it took
        document = finishDrawing(canvas);
    }
    return finishDocument(canvas, document, file, path);
}

// ---- rows laid out while the job still copies ----

struct ReportRowsAhead::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<ReportRow, std::size_t>> rows;
    bool stopping = false;
};

ReportRowsAhead::ReportRowsAhead(ReportLang lang) : shared_(std::make_shared<Shared>()) {
    thread_ = std::jthread([shared = shared_, lang] { layOut(*shared, lang); });
}

ReportRowsAhead::~ReportRowsAhead() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void ReportRowsAhead::add(const ReportRow& row, std::size_t index) {
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return;
        shared_->rows.emplace_back(row, index);
    }
    shared_->wake.notify_one();
}

void ReportRowsAhead::stop() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->rows.clear();
    }
    shared_->wake.notify_one();
}

namespace {

// A text in every style a report sets text in: the first text of a style looks its font up, which
// starts threads of the font library's own and sorts the system's fonts; done ahead, the first
// report does not. The table's styles by a row of it; the others one by one, with no text of the
// report's own (its dates read the local time, which only a report may read then).
void layOutEveryStyle(const DeliveryReport& report, const TextSetter& setter) {
    DeliveryReport sample = report;
    ReportRow row;
    row.file = "0";
    row.error = "0";
    sample.rows = {row};
    sample.mediaLine = [](const ReportRow&) -> std::optional<std::string> { return "0"; };
    static_cast<void>(fileTable(sample, setter));
    const ReportColor& ink = TPReportPalette::ink();  // a layout has no colour
    const std::pair<TextStyle, double> others[] = {
        {sans(17, true, ink), kContentWidth},                       // title
        {mono(8, ink), kContentWidth},                              // destination
        {sans(26, true, ink, Align::centre), kVerdictSymbolWidth},  // verdict symbol
        {sans(15, true, ink), kVerdictTextWidth},                   // verdict title
        {sans(9, false, ink), kVerdictTextWidth},                   // verdict help
        {sans(6.5, true, ink), kContentWidth},                      // summary label
        {sans(9.5, true, ink), kContentWidth},                      // summary value
        {sans(8.5, false, ink), kDetailValueWidth},                 // details, notes
        {mono(8.5, ink), kDetailValueWidth},                        // job, MHL, CSV
        {sans(11, true, ink), kContentWidth},                       // files heading
        {sans(8, false, ink), kContentWidth},                       // sample notice
        {sans(10, true, ink), kProductNameWidth},                   // product name
        {sans(7.5, true, ink, Align::right), kDocumentKindWidth},   // document kind, page
        {sans(7, false, ink), kFooterTextWidth},                    // footer
    };
    for (const auto& [style, width] : others) static_cast<void>(setter.layout("0", style, width));
}

}  // namespace

void prepareReportTextSetting() {
    if (!ReportDrawingLibraries::loaded()) return;
    const std::lock_guard textSetting(textSettingLock());
    layOutEveryStyle(DeliveryReport(), TextSetter());
    LayoutCache::shared().dropUnkept();
}

void ReportRowsAhead::layOut(Shared& shared, ReportLang lang) {
    // A few rows at a time, so that a report waiting for the text setting waits for little.
    constexpr std::size_t kRowsAtOnce = 16;
    DeliveryReport report;
    report.lang = lang;
    bool everyStyle = false;
    for (;;) {
        std::vector<std::pair<ReportRow, std::size_t>> batch;
        {
            std::unique_lock lock(shared.mutex);
            shared.wake.wait(lock, [&shared] { return shared.stopping || !shared.rows.empty(); });
            if (shared.stopping) return;
            while (!shared.rows.empty() && batch.size() < kRowsAtOnce) {
                batch.push_back(std::move(shared.rows.front()));
                shared.rows.pop_front();
            }
        }
        // Without the libraries no report is drawn, and nothing is laid out for one.
        if (!ReportDrawingLibraries::loaded()) continue;
        const std::lock_guard textSetting(textSettingLock());
        const TextSetter setter;
        if (!std::exchange(everyStyle, true)) layOutEveryStyle(report, setter);
        for (const auto& [row, index] : batch) static_cast<void>(fileRow(report, setter, row, index));
        LayoutCache::shared().dropUnkept();
    }
}

KeptReportLayouts::KeptReportLayouts() {
    const std::lock_guard textSetting(textSettingLock());
    LayoutCache::shared().addKeeper();
}

KeptReportLayouts::~KeptReportLayouts() {
    const std::lock_guard textSetting(textSettingLock());
    LayoutCache::shared().dropKeeper();
}

std::size_t KeptReportLayouts::count() {
    const std::lock_guard textSetting(textSettingLock());
    return LayoutCache::shared().size();
}

}  // namespace tallyport
