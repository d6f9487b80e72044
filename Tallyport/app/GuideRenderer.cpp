// Build tool: renders a guide written as plain text into an A4 PDF with the report's fonts.
// Input: "# " starts a title, "## " a section heading, "- " a list item, four spaces a line of a
// command shown as typed; other lines join into paragraphs, which blank lines separate.
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double pageWidth = 595.276;  // A4 in points
constexpr double pageHeight = 841.89;
constexpr double margin = 56.0;

struct Block {
    enum Kind { title, heading, item, paragraph, command } kind;
    std::string text;
};

// The text with every command-line option ("--read-back", "--dest") kept whole on its line: a
// reader who types an option broken at its hyphen types another. Offsets are the text's bytes,
// as Pango's attributes count them.
PangoAttrList* unbrokenOptions(const std::string& text) {
    PangoAttrList* attributes = pango_attr_list_new();
    for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at)) {
        const bool startsWord = at == 0 || text[at - 1] == ' ' || text[at - 1] == '(' || text[at - 1] == '\'';
        std::size_t end = at + 2;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
        if (startsWord && end > at + 2) {
            PangoAttribute* keep = pango_attr_allow_breaks_new(FALSE);
            keep->start_index = static_cast<guint>(at);
            keep->end_index = static_cast<guint>(end);
            pango_attr_list_insert(attributes, keep);
        }
        at = end;
    }
    return attributes;
}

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
        } else if (line.rfind("    ", 0) == 0) {
            blocks.push_back({Block::command, line.substr(4)});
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
    // The document's title is the guide's own; readers show it instead of the file name.
    for (const Block& block : blocks) {
        if (block.kind != Block::title) continue;
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, block.text.c_str());
        break;
    }
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, "Tallyport");
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_width(layout, static_cast<int>((pageWidth - 2 * margin) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);

    // The page number, centred under the text.
    int page = 1;
    PangoLayout* footer = pango_cairo_create_layout(cr);
    PangoFontDescription* footerFont = pango_font_description_from_string("DejaVu Sans 8");
    pango_layout_set_font_description(footer, footerFont);
    pango_font_description_free(footerFont);
    pango_layout_set_width(footer, static_cast<int>((pageWidth - 2 * margin) * PANGO_SCALE));
    pango_layout_set_alignment(footer, PANGO_ALIGN_CENTER);
    auto finishPage = [&] {
        pango_layout_set_text(footer, std::to_string(page++).c_str(), -1);
        cairo_move_to(cr, margin, pageHeight - margin / 2 - 8);
        pango_cairo_show_layout(cr, footer);
        cairo_show_page(cr);
    };

    struct Style {
        const char* font = "DejaVu Sans 10";
        double indent = 0, before = 6;
        std::string text;
    };
    auto styleOf = [](const Block& block) {
        Style style;
        style.text = block.text;
        switch (block.kind) {
            case Block::title: style.font = "DejaVu Sans Bold 20"; style.before = 0; break;
            case Block::heading: style.font = "DejaVu Sans Bold 13"; style.before = 14; break;
            case Block::item: style.indent = 14; style.before = 3; style.text = "•  " + block.text; break;
            case Block::command: style.font = "DejaVu Sans Mono 9"; style.indent = 14; style.before = 4; break;
            case Block::paragraph: break;
        }
        return style;
    };
    // Lays `style` out in `layout` and gives its height.
    auto layOut = [&layout](const Style& style) {
        PangoFontDescription* description = pango_font_description_from_string(style.font);
        pango_layout_set_font_description(layout, description);
        pango_font_description_free(description);
        pango_layout_set_width(layout, static_cast<int>((pageWidth - 2 * margin - style.indent) * PANGO_SCALE));
        pango_layout_set_text(layout, style.text.c_str(), -1);
        PangoAttrList* attributes = unbrokenOptions(style.text);
        pango_layout_set_attributes(layout, attributes);
        pango_attr_list_unref(attributes);
        int width = 0, height = 0;
        pango_layout_get_size(layout, &width, &height);
        return static_cast<double>(height) / PANGO_SCALE;
    };

    double y = margin;
    for (std::size_t index = 0; index < blocks.size(); ++index) {
        const Block& block = blocks[index];
        // A block is never split, so a heading goes where the block after it fits too.
        double keep = 0;
        if (block.kind == Block::heading && index + 1 < blocks.size()) {
            const Style next = styleOf(blocks[index + 1]);
            keep = next.before + layOut(next);
        }
        const Style style = styleOf(block);
        const double tall = layOut(style);
        const double before = style.before;
        const double indent = style.indent;
        const double needed = tall + keep;
        if (y > margin && y + before + needed > pageHeight - margin) {
            finishPage();
            y = margin;
        } else if (y > margin) {
            y += before;
        }
        cairo_move_to(cr, margin + indent, y);
        pango_cairo_show_layout(cr, layout);
        y += tall;
    }
    finishPage();
    g_object_unref(footer);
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
