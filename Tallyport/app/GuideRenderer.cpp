// Build tool: renders a guide written as plain text into an A4 PDF with the report's fonts.
// Input: "# " starts a title, "## " a section heading, "- " a list item; other lines join into
// paragraphs, which blank lines separate.
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double pageWidth = 595.276;  // A4 in points
constexpr double pageHeight = 841.89;
constexpr double margin = 56.0;

struct Block {
    enum Kind { title, heading, item, paragraph } kind;
    std::string text;
};

std::vector<Block> readBlocks(std::ifstream& in) {
    std::vector<Block> blocks;
    bool open = false;  // the last block is a paragraph or item still taking lines
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            open = false;
        } else if (line.rfind("## ", 0) == 0) {
            blocks.push_back({Block::heading, line.substr(3)});
            open = false;
        } else if (line.rfind("# ", 0) == 0) {
            blocks.push_back({Block::title, line.substr(2)});
            open = false;
        } else if (line.rfind("- ", 0) == 0) {
            blocks.push_back({Block::item, line.substr(2)});
            open = true;
        } else if (open) {
            blocks.back().text += " " + line;
        } else {
            blocks.push_back({Block::paragraph, line});
            open = true;
        }
    }
    return blocks;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s guide.txt guide.pdf\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<Block> blocks = readBlocks(in);
    cairo_surface_t* surface = cairo_pdf_surface_create(argv[2], pageWidth, pageHeight);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_width(layout, static_cast<int>((pageWidth - 2 * margin) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);

    double y = margin;
    for (const Block& block : blocks) {
        const char* font = "DejaVu Sans 10";
        double indent = 0, before = 6;
        std::string text = block.text;
        switch (block.kind) {
            case Block::title: font = "DejaVu Sans Bold 20"; before = 0; break;
            case Block::heading: font = "DejaVu Sans Bold 13"; before = 14; break;
            case Block::item: indent = 14; before = 3; text = "•  " + text; break;
            case Block::paragraph: break;
        }
        PangoFontDescription* description = pango_font_description_from_string(font);
        pango_layout_set_font_description(layout, description);
        pango_font_description_free(description);
        pango_layout_set_width(layout, static_cast<int>((pageWidth - 2 * margin - indent) * PANGO_SCALE));
        pango_layout_set_text(layout, text.c_str(), -1);
        int width = 0, height = 0;
        pango_layout_get_size(layout, &width, &height);
        const double tall = static_cast<double>(height) / PANGO_SCALE;
        // A heading never ends a page: it needs room for a line of what follows.
        const double needed = tall + (block.kind == Block::heading ? 40 : 0);
        if (y > margin && y + before + needed > pageHeight - margin) {
            cairo_show_page(cr);
            y = margin;
        } else if (y > margin) {
            y += before;
        }
        cairo_move_to(cr, margin + indent, y);
        pango_cairo_show_layout(cr, layout);
        y += tall;
    }
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    const cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[2], cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
