#include "Tallyport/records/DeliveryReport.h"

#include "Tallyport/core/UTF8.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/ReportLogo.h"
#include "Tallyport/records/ReportPDFLayout.h"
#include "Tallyport/records/ReportTextUtil.h"

#include "platform/AtomicFile.h"
#include "platform/Fd.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace tallyport {

namespace {

using namespace reportpdf;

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

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};

// Lays out plain text (never markup: file names may hold "<" and "&") with the report's fonts at
// 72 units per inch, so that sizes are PDF points. Owned by one writePDF call and its thread.
class TextSetter {
public:
    TextSetter() : fontMap_(pango_cairo_font_map_new()) {
        context_.reset(pango_font_map_create_context(fontMap_.get()));
        pango_cairo_context_set_resolution(context_.get(), 72);
        // Unhinted metrics, so a text measures the same when it is sized and when it is drawn.
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context_.get(), options);
        cairo_font_options_destroy(options);
    }

    std::unique_ptr<PangoLayout, GObjectUnref> layout(const std::string& text, const TextStyle& style,
                                                      double width) const {
        std::unique_ptr<PangoLayout, GObjectUnref> layout(pango_layout_new(context_.get()));
        const std::string valid = replacingInvalidUTF8(text);
        pango_layout_set_text(layout.get(), valid.c_str(), static_cast<int>(valid.size()));
        PangoFontDescription* font = pango_font_description_new();
        pango_font_description_set_family(font, style.mono ? kMonoFamily : kSansFamily);
        pango_font_description_set_weight(font, style.semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL);
        pango_font_description_set_absolute_size(font, style.size * PANGO_SCALE);
        pango_layout_set_font_description(layout.get(), font);
        pango_font_description_free(font);
        pango_layout_set_width(layout.get(), static_cast<int>(std::lround(width * PANGO_SCALE)));
        pango_layout_set_wrap(layout.get(), style.breaking == Breaking::words ? PANGO_WRAP_WORD_CHAR : PANGO_WRAP_CHAR);
        pango_layout_set_spacing(layout.get(), 1 * PANGO_SCALE);
        pango_layout_set_alignment(layout.get(), style.align == Align::left    ? PANGO_ALIGN_LEFT
                                                 : style.align == Align::right ? PANGO_ALIGN_RIGHT
                                                                               : PANGO_ALIGN_CENTER);
        return layout;
    }

    // The block's height: the layout's height at that width, rounded up to a whole point.
    double height(const std::string& text, const TextStyle& style, double width) const {
        return heightOf(layout(text, style, width).get());
    }

    static double heightOf(PangoLayout* layout) {
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        return std::ceil(static_cast<double>(logical.height) / PANGO_SCALE);
    }

private:
    std::unique_ptr<PangoFontMap, GObjectUnref> fontMap_;
    std::unique_ptr<PangoContext, GObjectUnref> context_;
};

// A text with its style, laid out at a width. A cell of several paragraphs (the file cell) is a
// list of these stacked with one point between them.
struct Paragraph {
    std::string text;
    TextStyle style;
};

struct Cell {
    std::vector<Paragraph> paragraphs;
};

struct Row {
    Cell cells[5];
    double height = 0;
};

double cellHeight(const TextSetter& setter, const Cell& cell, double width) {
    double h = 0;
    for (std::size_t i = 0; i < cell.paragraphs.size(); ++i) {
        if (i > 0) h += 1;
        h += setter.height(cell.paragraphs[i].text, cell.paragraphs[i].style, width);
    }
    return h;
}

// Drawing in PDF points with the origin at the bottom-left, over cairo's top-left space.
class Painter {
public:
    Painter(cairo_t* cr, const TextSetter& setter) : cr_(cr), setter_(setter) {}

    static double flip(double y) { return kPageHeight - y; }

    void setColor(const ReportColor& c) { cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha); }

    // Draws a block with its top at y; returns its height.
    double block(const std::string& text, const TextStyle& style, double x, double top, double width) {
        auto layout = setter_.layout(text, style, width);
        setColor(style.color);
        cairo_move_to(cr_, x, flip(top));
        pango_cairo_show_layout(cr_, layout.get());
        cairo_new_path(cr_);
        return TextSetter::heightOf(layout.get());
    }

    double cell(const Cell& cell, double x, double top, double width) {
        double y = top;
        for (std::size_t i = 0; i < cell.paragraphs.size(); ++i) {
            if (i > 0) y -= 1;
            y -= block(cell.paragraphs[i].text, cell.paragraphs[i].style, x, y, width);
        }
        return top - y;
    }

    void fillRect(double x, double bottom, double width, double height, const ReportColor& color) {
        setColor(color);
        cairo_rectangle(cr_, x, flip(bottom + height), width, height);
        cairo_fill(cr_);
    }

    void strokeRect(double x, double bottom, double width, double height, const ReportColor& color, double lineWidth) {
        setColor(color);
        cairo_set_line_width(cr_, lineWidth);
        cairo_rectangle(cr_, x, flip(bottom + height), width, height);
        cairo_stroke(cr_);
    }

    void line(double x1, double y1, double x2, double y2, const ReportColor& color, double lineWidth) {
        setColor(color);
        cairo_set_line_width(cr_, lineWidth);
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
        cairo_move_to(cr_, x1, flip(y1));
        cairo_line_to(cr_, x2, flip(y2));
        cairo_stroke(cr_);
    }

    cairo_t* cr() const { return cr_; }

private:
    cairo_t* cr_;
    const TextSetter& setter_;
};

// The logo's pixels as a cairo image (premultiplied ARGB), or null.
cairo_surface_t* logoSurface(const ReportLogo& logo) {
    GdkPixbuf* pixbuf = logo.pixbuf();
    if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
        return nullptr;
    }
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (channels < (alpha ? 4 : 3)) return nullptr;
    const int sourceStride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* source = gdk_pixbuf_read_pixels(pixbuf);
    cairo_surface_t* surface = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_surface_flush(surface);
    unsigned char* target = cairo_image_surface_get_data(surface);
    const int targetStride = cairo_image_surface_get_stride(surface);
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
    cairo_surface_mark_dirty(surface);
    return surface;
}

// The PDF's bytes go to the atomic file's temporary as cairo makes them; the file keeps the
// first failed write, so an incomplete document is never taken for a finished one.
cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length) {
    auto* file = static_cast<platform::AtomicFile*>(closure);
    return file->write(data, length) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

std::string consumerError(const std::string& path) {
    return "CGDataConsumer nu a putut fi creat pentru \"" + path +
           "\" - verifica daca folderul de destinatie mai exista si daca discul nu e plin.";
}

const char* const kContextError =
    "CGContext nu a putut fi creat pentru raportul PDF - cauza necunoscuta, posibil memorie insuficienta.";

std::string incompleteError(const std::string& path) {
    return "Raportul PDF nu a putut fi scris complet pentru \"" + path +
           "\" - verifica daca discul nu e plin si daca destinatia mai este conectata.";
}

struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDestroy {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

}  // namespace

ReportWriteResult DeliveryReport::writePDF(const std::string& path, const ReportLogo* logo) const {
    const ReportColor& ink = TPReportPalette::ink();
    const ReportColor& dim = TPReportPalette::dim();
    const TextSetter setter;

    // ---- texts ----
    const TextStyle headerCellStyle = sans(7, true, dim);
    const std::string headerCells[5] = {"#", upperCased(t("col.file")), upperCased(t("col.size")),
                                        upperCased(t("col.checksum")), upperCased(t("col.status"))};

    std::vector<Row> tableRows;
    tableRows.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ReportRow& source = rows[i];
        Row row;
        row.cells[0].paragraphs.push_back({std::to_string(i + 1), sans(7.5, false, dim, Align::right)});
        row.cells[1].paragraphs.push_back({source.file, mono(7.5, ink)});
        if (const auto line = mediaLineFor(source)) row.cells[1].paragraphs.push_back({*line, sans(7, false, dim)});
        if (!source.error.empty()) row.cells[1].paragraphs.push_back({source.error, sans(7, false, TPReportPalette::fail())});
        row.cells[2].paragraphs.push_back({bytes(source.sizeBytes), sans(7.5, false, ink, Align::right)});
        row.cells[3].paragraphs.push_back({checksumText(source), mono(7, ink)});
        const ReportStatus status = statusText(source.status);
        row.cells[4].paragraphs.push_back(
            {std::string(kindSymbol(status.kind)) + " " + status.text, sans(7.5, true, color(status.kind))});
        double tallest = 0;
        for (int c = 0; c < 5; ++c) {
            tallest = std::max(tallest, cellHeight(setter, row.cells[c], kColumnWidths[c] - 2 * kCellInset));
        }
        row.height = tallest + 9;
        tableRows.push_back(std::move(row));
    }

    const std::string doc = t("doc");
    const std::string title = doc + " \u2014 " + folderName;
    const std::string destinationLine = t("destination") + ": " + destination;
    const ReportColor& verdictInk = verdictColor();
    const TextStyle titleStyle = sans(17, true, ink);
    const TextStyle destinationStyle = mono(8, dim);
    const TextStyle symbolStyle = sans(26, true, verdictInk, Align::centre);
    const TextStyle verdictTitleStyle = sans(15, true, verdictInk);
    const TextStyle verdictHelpStyle = sans(9, false, ink);
    const std::string titleText = verdictTitle();
    const std::string helpText = verdictHelp();

    struct Detail {
        std::string label;
        std::string value;
        TextStyle valueStyle;
    };
    std::vector<Detail> details;
    const std::string monoLabels[3] = {t("f.job"), t("f.mhl"), t("f.csv")};
    for (auto& [label, value] : detailFields()) {
        const bool isMono = std::find(std::begin(monoLabels), std::end(monoLabels), label) != std::end(monoLabels);
        details.push_back({label, value, isMono ? mono(8.5, ink) : sans(8.5, false, ink)});
    }
    const TextStyle detailLabelStyle = sans(8.5, false, dim);
    const TextStyle notesStyle = sans(8.5, false, ink);
    const std::string notesText = notes.empty() ? std::string() : t("f.notes") + ": " + notes;
    const std::int64_t total = totalFiles();
    const std::string heading = t("files") + " (" + std::to_string(total) + ")";
    const TextStyle headingStyle = sans(11, true, ink);
    const bool sampled = static_cast<std::int64_t>(rows.size()) < total;
    const std::string sampleText =
        sampled ? formatText(t("files.sample"), {std::to_string(rows.size()), std::to_string(total)}) : std::string();
    const TextStyle sampleStyle = sans(8, false, dim);

    // ---- heights of page 1's opening block ----
    const double verdictBox =
        std::max(setter.height(titleText, verdictTitleStyle, 439) + 4 + setter.height(helpText, verdictHelpStyle, 439), 44.0) + 20;
    double detailsHeight = 0;
    for (const Detail& d : details) {
        detailsHeight +=
            std::max(setter.height(d.label, detailLabelStyle, 150), setter.height(d.value, d.valueStyle, 361)) + 3;
    }
    const double notesHeight = notesText.empty() ? 0 : setter.height(notesText, notesStyle, 499) + 12;
    const double openingBlock = setter.height(title, titleStyle, 511) + 4 + setter.height(destinationLine, destinationStyle, 511) +
                                14 + verdictBox + 12 + 40 + 14 + detailsHeight + 10 + notesHeight;
    const double headingHeight = setter.height(heading, headingStyle, 511);
    const double sampleHeight = sampled ? setter.height(sampleText, sampleStyle, 511) + 4 : 0;

    std::vector<double> heights;
    heights.reserve(tableRows.size());
    for (const Row& row : tableRows) heights.push_back(row.height);
    const auto pages = paginate(firstPageRoom(openingBlock, headingHeight, sampleHeight), heights);
    const int pageCount = static_cast<int>(pages.size());

    // ---- the file: a temporary beside the final name, renamed only when complete ----
    platform::AtomicWriteOptions atomic;
    atomic.temporary = platform::atomicTemporaryPath(path);
    platform::AtomicFile file(path, atomic);
    if (!file.opened()) return {false, consumerError(path)};

    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
        cairo_pdf_surface_create_for_stream(writeToFile, &file, kPageWidth, kPageHeight));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return {false, file.failedStep() == platform::AtomicWriteStep::write ? incompleteError(path)
                                                                               : std::string(kContextError)};
    }
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, replacingInvalidUTF8(title).c_str());
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, replacingInvalidUTF8("Tallyport " + appVersion).c_str());
    std::unique_ptr<cairo_t, ContextDestroy> context(cairo_create(surface.get()));
    if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) return {false, kContextError};
    cairo_t* cr = context.get();
    Painter paint(cr, setter);

    std::unique_ptr<cairo_surface_t, SurfaceDestroy> logoImage(logo ? logoSurface(*logo) : nullptr);
    const std::string footerGen = formatText(t("footer.gen"), {appVersion, date(generatedAt)});
    const std::string footerBasis = t("footer.basis");
    const std::string kindText = upperCased(doc);

    const auto pageChrome = [&](int pageNumber) {
        // The product mark in a 20 × 20 square whose top-left corner is (42, 802).
        cairo_save(cr);
        cairo_translate(cr, kLeft, Painter::flip(802));
        paint.setColor(TPReportPalette::amber());
        cairo_set_line_width(cr, 2);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_move_to(cr, 4, 3.5);
        cairo_line_to(cr, 4, 11);
        cairo_move_to(cr, 8, 3.5);
        cairo_line_to(cr, 8, 11);
        cairo_move_to(cr, 2.5, 16.5);
        cairo_curve_to(cr, 7, 16.5, 12, 12, 17, 4.5);
        cairo_stroke(cr);
        paint.setColor(ink);
        cairo_arc(cr, 15.6, 15.6, 2.6, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_restore(cr);

        paint.block("Tallyport", sans(10, true, ink), 69, 798, 120);
        if (pageNumber == 1 && logo && logoImage) {
            const Rect r = logoRect(logo->pixelWidth(), logo->pixelHeight());
            cairo_save(cr);
            cairo_translate(cr, r.x, Painter::flip(r.y + r.height));
            cairo_scale(cr, r.width / logo->pixelWidth(), r.height / logo->pixelHeight());
            cairo_set_source_surface(cr, logoImage.get(), 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
            cairo_paint(cr);
            cairo_restore(cr);
        } else {
            paint.block(kindText, sans(7.5, true, dim, Align::right), 333, 800, 220);
        }
        paint.line(kLeft, 776, kRight, 776, ink, 1.2);
        paint.line(kLeft, 72, kRight, 72, TPReportPalette::rule(), 0.6);
        paint.block(footerGen, sans(7, false, dim), 42, 66, 421);
        paint.block(footerBasis, sans(7, false, dim), 42, 56, 421);
        paint.block(formatText(t("footer.page"), {std::to_string(pageNumber), std::to_string(pageCount)}),
                    sans(7.5, true, dim, Align::right), 463, 66, 90);
    };

    const auto openingBlockDraw = [&]() -> double {
        double y = kFirstPageTop;
        y -= paint.block(title, titleStyle, 42, y, 511) + 4;
        y -= paint.block(destinationLine, destinationStyle, 42, y, 511) + 14;

        const double V = verdictBox;
        const std::string v = verdict();
        cairo_save(cr);
        if (v == "cancelled") {
            const double dash[] = {1.5, 2.5};
            cairo_set_dash(cr, dash, 2, 0);
        } else if (v == "verifiedWithWarnings") {
            const double dash[] = {5, 3};
            cairo_set_dash(cr, dash, 2, 0);
        }
        paint.strokeRect(42 + 0.7, y - V + 0.7, 511 - 1.4, V - 1.4, verdictInk, v == "failed" ? 2.4 : 1.4);
        cairo_set_dash(cr, nullptr, 0, 0);
        cairo_restore(cr);
        paint.fillRect(42, y - V, 6, V, verdictInk);
        paint.block(verdictSymbol(), symbolStyle, 54, y - (V - 30) / 2, 44);
        const double titleHeight = paint.block(titleText, verdictTitleStyle, 110, y - 10, 439);
        paint.block(helpText, verdictHelpStyle, 110, y - 10 - titleHeight - 4, 439);

        const double yS = y - (V + 12);
        paint.strokeRect(42, yS - 40, 511, 40, TPReportPalette::rule(), 0.6);
        const auto summary = summaryFields();
        const double cellWidth = 511.0 / static_cast<double>(summary.size());
        for (std::size_t k = 0; k < summary.size(); ++k) {
            const double xk = 42 + static_cast<double>(k) * cellWidth;
            if (k > 0) paint.line(xk, yS, xk, yS - 40, TPReportPalette::rule(), 0.6);
            paint.block(upperCased(summary[k].first), sans(6.5, true, dim), xk + 8, yS - 7, cellWidth - 12);
            paint.block(summary[k].second, sans(9.5, true, ink), xk + 8, yS - 20, cellWidth - 12);
        }

        y = yS - 54;
        for (const Detail& d : details) {
            const double hl = paint.block(d.label, detailLabelStyle, 42, y, 150);
            const double hv = paint.block(d.value, d.valueStyle, 192, y, 361);
            y -= std::max(hl, hv) + 3;
        }
        y -= 10;
        if (!notesText.empty()) {
            const double h = setter.height(notesText, notesStyle, 499);
            paint.fillRect(42, y - h, 2.5, h, TPReportPalette::amber());
            paint.block(notesText, notesStyle, 54, y, 499);
            y -= h + 12;
        }
        y -= paint.block(heading, headingStyle, 42, y, 511) + 4;
        if (sampled) y -= paint.block(sampleText, sampleStyle, 42, y, 511) + 4;
        return y;
    };

    for (int page = 1; page <= pageCount; ++page) {
        // cairo begins a page implicitly and ends it with show_page.
        pageChrome(page);
        const double top = page == 1 ? openingBlockDraw() : kLaterTableTop;
        const auto& indexes = pages[static_cast<std::size_t>(page - 1)];
        if (page == 1 || !indexes.empty()) {
            paint.fillRect(42, top - 16, 511, 16, TPReportPalette::band());
            for (int c = 0; c < 5; ++c) {
                paint.block(headerCells[c], headerCellStyle, kColumnLefts[c] + kCellInset, top - 5,
                            kColumnWidths[c] - 2 * kCellInset);
            }
            paint.line(42, top - 16, 553, top - 16, ink, 0.9);
        }
        double r = top - 16;
        for (const std::size_t index : indexes) {
            const Row& row = tableRows[index];
            for (int c = 0; c < 5; ++c) {
                paint.cell(row.cells[c], kColumnLefts[c] + kCellInset, r - 4, kColumnWidths[c] - 2 * kCellInset);
            }
            r -= row.height;
            paint.line(42, r, 553, r, TPReportPalette::rule(), 0.6);
        }
        cairo_show_page(cr);
    }

    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    context.reset();
    cairo_surface_finish(surface.get());
    const cairo_status_t finished = cairo_surface_status(surface.get());
    surface.reset();
    if (!drawn || finished != CAIRO_STATUS_SUCCESS) return {false, incompleteError(path)};
    // A write that failed, the flush, the close or the rename: the document is not in place. A
    // folder that cannot be flushed afterwards does not undo the rename.
    if (!file.commit().ok()) return {false, incompleteError(path)};
    return {true, std::nullopt};
}

}  // namespace tallyport
