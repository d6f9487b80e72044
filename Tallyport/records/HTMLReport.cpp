/*
 * Builds the delivery report as a single HTML document that needs no other file: the style sheet,
 * the product mark and the logo are all written into it. DeliveryReport::html() appends the markup
 * from top to bottom to one string, so each opening tag has to be closed by a later step. Text
 * from the report passes through escape(), or through isolated() and isolatedLines() where it may
 * be a name or free text in another writing direction. The logo arrives as a ready data URI, the
 * form that logoDataURI() makes from an image file.
 */
#include "Tallyport/records/DeliveryReport.h"

#include "Tallyport/core/FormatControls.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/localisation/L.h"
#include "platform/Markup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace tallyport {

namespace {

// The report's style sheet, one entry a line.
constexpr const char* kStyleLines[] = {
    R"(@page { size: A4; margin: 14mm 14mm 16mm; })",
    R"(* { box-sizing: border-box; })",
    R"(body { margin: 0; background: #F4F5F7; color: #1A1D22; font: 13px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; })",
    R"(.doc { max-width: 900px; margin: 24px auto; background: #fff; padding: 36px 40px; border: 1px solid #D5D9DE; })",
    R"(.mono { font-family: ui-monospace, "SF Mono", Menlo, Consolas, monospace; font-size: 12px; })",
    R"(header { display: flex; justify-content: space-between; align-items: center; border-bottom: 2px solid #1A1D22; padding-bottom: 10px; })",
    R"(.brand { display: flex; align-items: center; gap: 8px; font-weight: 700; letter-spacing: .02em; })",
    R"(.brand svg { width: 22px; height: 22px; })",
    R"(.kind { font-size: 11px; letter-spacing: .12em; text-transform: uppercase; color: #5B6470; })",
    R"(header img { max-height: 40px; max-width: 160px; })",
    R"(h1 { font-size: 22px; margin: 18px 0 2px; word-break: break-word; })",
    R"(.dest { color: #5B6470; word-break: break-all; margin: 0 0 16px; })",
    R"(.verdict { display: grid; grid-template-columns: 44px 1fr; gap: 12px; align-items: center; border: 2px solid currentColor; border-left-width: 8px; padding: 12px 16px; margin: 0 0 18px; })",
    R"(.verdict .sym { font-size: 30px; font-weight: 700; text-align: center; line-height: 1; })",
    R"(.verdict b { display: block; font-size: 19px; letter-spacing: .04em; })",
    R"(.verdict p { margin: 2px 0 0; color: #1A1D22; })",
    R"(.v-verified { color: #1F7A45; } .v-verifiedWithWarnings { color: #9A6200; border-style: dashed; } .v-failed { color: #B42318; border-style: double; border-width: 4px 4px 4px 8px; } .v-cancelled { color: #5B6470; border-style: dotted; })",
    R"(dl.grid { display: grid; grid-template-columns: 190px 1fr; gap: 4px 16px; margin: 0 0 18px; })",
    R"(dl.grid dt { color: #5B6470; } dl.grid dd { margin: 0; word-break: break-word; })",
    R"(.summary { display: flex; flex-wrap: wrap; border: 1px solid #D5D9DE; margin: 0 0 22px; })",
    R"(.summary div { flex: 1 1 150px; padding: 10px 14px; border-right: 1px solid #D5D9DE; })",
    R"(.summary div:last-child { border-right: 0; })",
    R"(.summary span { display: block; color: #5B6470; font-size: 11px; text-transform: uppercase; letter-spacing: .06em; })",
    R"(.summary b { font-size: 16px; })",
    R"(.notes { border-left: 3px solid #B8691F; padding: 6px 12px; white-space: pre-wrap; margin: 0 0 18px; })",
    R"(h2 { font-size: 15px; margin: 0 0 6px; })",
    R"(.sample { color: #5B6470; margin: 0 0 8px; })",
    R"(table { width: 100%; border-collapse: collapse; })",
    R"(thead { display: table-header-group; })",
    R"(th { text-align: left; font-size: 11px; text-transform: uppercase; letter-spacing: .06em; color: #5B6470; border-bottom: 1.5px solid #1A1D22; padding: 6px 6px; })",
    R"(td { border-bottom: 1px solid #E3E6EA; padding: 6px 6px; vertical-align: top; })",
    R"(tr { break-inside: avoid; page-break-inside: avoid; })",
    R"(td.file { word-break: break-all; })",
    R"(td.num { text-align: right; white-space: nowrap; })",
    R"(td .sub { color: #5B6470; font-size: 11px; })",
    R"(td .err { color: #B42318; font-size: 12px; })",
    R"(.st { white-space: nowrap; font-weight: 600; })",
    R"(.k-ok { color: #1F7A45; } .k-warn { color: #9A6200; } .k-fail { color: #B42318; } .k-skip { color: #5B6470; })",
    R"(footer { margin-top: 22px; padding-top: 10px; border-top: 1px solid #D5D9DE; color: #5B6470; font-size: 11px; })",
    R"(@media print { body { background: #fff; } .doc { margin: 0; padding: 0; border: 0; max-width: none; } })",
    R"(@media (max-width: 640px) { .doc { padding: 20px 16px; margin: 0; } dl.grid { grid-template-columns: 1fr; } dl.grid dt { margin-top: 6px; } })",
};

// The product mark: two tally strokes and a rising curve in the accent colour, a dot in ink.
// The PDF draws the same shape.
constexpr const char* kMarkSVG =
    "<svg viewBox=\"0 0 20 20\" aria-hidden=\"true\" focusable=\"false\">"
    "<path d=\"M4 3.5V11M8 3.5V11M2.5 16.5C7 16.5 12 12 17 4.5\" fill=\"none\" stroke=\"#B8691F\" "
    "stroke-width=\"2\" stroke-linecap=\"round\"/>"
    "<circle cx=\"15.6\" cy=\"15.6\" r=\"2.6\" fill=\"#1A1D22\"/></svg>";

// Line feeds go between the entries and not after the last one, so the closing style tag follows
// the last rule directly.
std::string styleSheet() {
    std::string css;
    bool first = true;
    for (const char* line : kStyleLines) {
        if (!first) css += '\n';
        css += line;
        first = false;
    }
    return css;
}

// Standard base64 with padding: three bytes become four characters of six bits each. "Ma" leaves a
// rest of two and gives "TWE="; "M" alone gives "TQ==".
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact final length, because the division rounds down after adding 2: 4 bytes give (4 +
    // 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended, which would set bits
        // belonging to the other two bytes.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A rest of 0 needs no padding, so neither branch runs. The missing low bytes count as zero
    // bits.
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string lowerAscii(std::string text) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The extension of the last path component, without the dot; "" when there is none.
std::string extensionOf(const std::string& path) {
    const std::string name = lastPathComponent(path);
    const auto dot = name.find_last_of('.');
    // A dot in first place marks a hidden file, not an extension: ".png" gives "", while
    // "logo.old.png" gives "png".
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// 3 MiB of file data, which base64 turns into 4,194,304 characters inside the document.
constexpr std::size_t kLogoLimit = 3 * 1024 * 1024;

}  // namespace

namespace HTMLReport {

std::string escape(std::string_view raw) {
    // Bytes may come from names; the document must be valid UTF-8. A character hidden in them is
    // shown as what it is, never obeyed; the line feeds of the report's own texts stay.
    return platform::escapeMarkup(shownLines(raw), platform::MarkupDialect::html);
}

std::string isolated(std::string_view raw) {
    // A name by the name rule (a line feed in it is a mark too); one in a script written right to
    // left would otherwise reorder the text around it.
    return "<bdi>" + platform::escapeMarkup(shownName(raw), platform::MarkupDialect::html) + "</bdi>";
}

// Like isolated(), but line feeds stay line feeds, for text of several lines such as the notes.
std::string isolatedLines(std::string_view raw) {
    return "<bdi>" + platform::escapeMarkup(shownLines(raw), platform::MarkupDialect::html) + "</bdi>";
}

// Reads the image and returns it as a data URI. An empty path, a failed open or read and a file
// over kLogoLimit all give none, so a caller cannot tell these cases apart.
std::optional<std::string> logoDataURI(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; that is no failure, so the read
            // is repeated.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Stop reading a huge file as soon as it is known to be too large.
        if (bytes.size() > kLogoLimit) break;
    }
    ::close(fd);
    // Checked again because the loop also ends by the size break. A file of exactly kLogoLimit
    // bytes is accepted, and at most one buffer beyond the limit was ever held.
    if (!ok || bytes.size() > kLogoLimit) return std::nullopt;
    const std::string ext = lowerAscii(extensionOf(path));
    // The type follows from the extension alone, not from the bytes. "LOGO.JPG" is lowered to
    // "jpg" and gives image/jpeg; an extension not named below, or none, is declared as PNG.
    std::string type = "image/png";
    if (ext == "jpg" || ext == "jpeg") type = "image/jpeg";
    else if (ext == "gif") type = "image/gif";
    return "data:" + type + ";base64," + base64(bytes);
}

}  // namespace HTMLReport

// Appends the sections in reading order: head, brand, title, verdict, summary, details, notes,
// file table, footer. Without a logo the header shows the kind of document instead.
std::string DeliveryReport::html(const std::optional<std::string>& logoDataURI) const {
    using HTMLReport::escape;
    using HTMLReport::isolated;
    using HTMLReport::isolatedLines;
    const std::string doc = t("doc");
    // Used unescaped as the end of a class name, so its values have to match the ".v-" rules in
    // kStyleLines; a value without a rule would lose its colour and border.
    const std::string v = verdict();
    std::string out;
    // An estimate that saves reallocations, not a limit: 100 rows reserve 16384 + 51200 = 67584
    // bytes, and the string still grows past that if needed.
    out.reserve(16384 + rows.size() * 512);

    out += "<!doctype html>\n<html lang=\"";
    out += rawValue(lang);
    out += "\"><head><meta charset=\"utf-8\">";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    // A title element holds plain text, so the folder name goes through shownName() and escape()
    // here; the bdi tags of isolated() would show up as characters.
    out += "<title>" + escape(doc) + " \u2014 " + escape(shownName(folderName)) + "</title><style>";
    out += styleSheet();
    out += "</style></head><body><div class=\"doc\">";

    out += "<header><div class=\"brand\">";
    out += kMarkSVG;
    out += "Tallyport</div>";
    if (logoDataURI) {
        // The empty alt text marks the picture as decoration, so screen readers skip it. The kind
        // of document it displaces is still given in the h1 below.
        out += "<img src=\"" + escape(*logoDataURI) + "\" alt=\"\">";
    } else {
        out += "<div class=\"kind\">" + escape(doc) + "</div>";
    }
    out += "</header>";

    out += "<h1>" + escape(doc) + " \u2014 " + isolated(folderName) + "</h1>";
    out += "<p class=\"dest mono\">" + escape(t("destination")) + ": " + isolated(destination) + "</p>";

    // The symbol is hidden from screen readers because the title beside it gives the verdict in
    // words.
    out += "<section class=\"verdict v-" + v + "\" role=\"status\"><div class=\"sym\" aria-hidden=\"true\">";
    out += verdictSymbol();
    out += "</div><div><b>" + escape(verdictTitle()) + "</b><p>" + escape(verdictHelp()) + "</p></div></section>";

    out += "<div class=\"summary\">";
    // Labels are the report's own texts and are just escaped; values may contain names, so they
    // are isolated from the text around them.
    for (const auto& [label, value] : summaryFields()) {
        out += "<div><span>" + escape(label) + "</span><b>" + isolated(value) + "</b></div>";
    }
    out += "</div>";

    out += "<dl class=\"grid\">";
    for (const auto& [label, value] : detailFields()) {
        out += "<dt>" + escape(label) + "</dt><dd>" + isolated(value) + "</dd>";
    }
    out += "</dl>";

    if (const auto notice = sameDiskNotice()) out += "<div class=\"notes\" role=\"note\">" + escape(*notice) + "</div>";
    if (!notes.empty()) {
        // The line feed after the heading is visible, since ".notes" is styled with pre-wrap; the
        // same style shows the line breaks that isolatedLines() keeps.
        out += "<div class=\"notes\"><b>" + escape(t("f.notes")) + "</b>\n" + isolatedLines(notes) + "</div>";
    }

    const std::int64_t total = totalFiles();
    out += "<h2>" + escape(t("files")) + " (" + std::to_string(total) + ")</h2>";
    // The report may carry fewer rows than the delivery has files. With 500 rows of 12000 files
    // the heading still says 12000, and this line gives both numbers, rows first. The wording
    // depends on whether csvFile is set.
    if (static_cast<std::int64_t>(rows.size()) < total) {
        out += "<p class=\"sample\">" +
               escape(formatText(t(csvFile ? "files.sample" : "files.sampleNoCSV"),
                                 {std::to_string(rows.size()), std::to_string(total)})) +
               "</p>";
    }

    // Five headings, which the five cells of each row below must match in number and order. The
    // style sheet makes the head a header group, so it can repeat on every printed page.
    out += "<table><thead><tr><th>#</th><th>" + escape(t("col.file")) + "</th><th>" + escape(t("col.size")) +
           "</th><th>" + escape(t("col.checksum")) + "</th><th>" + escape(t("col.status")) +
           "</th></tr></thead><tbody>";
    // Counts the rows shown, from 1; in a sample it is therefore not a position in the whole
    // delivery.
    std::size_t number = 0;
    for (const ReportRow& row : rows) {
        ++number;
        out += "<tr><td class=\"num\">" + std::to_string(number) + "</td><td class=\"file mono\">" + isolated(row.file);
        // The media line and the error share the cell with the file name, so a row keeps five
        // cells whether they are there or not.
        if (const auto line = mediaLineFor(row)) out += "<div class=\"sub\">" + isolated(*line) + "</div>";
        if (!row.error.empty()) out += "<div class=\"err\">" + isolated(row.error) + "</div>";
        out += "</td><td class=\"num\">" + escape(bytes(row.sizeBytes));
        // Escaping has to come before the line breaks are turned into tags; the other way round
        // the "<br>" itself would be escaped and shown as text. A checksum text "a\nb" ends up as
        // "a<br>b".
        std::string checksum = escape(checksumText(row));
        std::string withBreaks;
        for (const char c : checksum) {
            if (c == '\n') withBreaks += "<br>";
            else withBreaks += c;
        }
        out += "</td><td class=\"mono\">" + withBreaks + "</td>";
        const ReportStatus status = statusText(row.status);
        // The kind goes unescaped into the class name and has to match a ".k-" rule in
        // kStyleLines. It also picks the symbol, so the status can be read without colour, as on a
        // grey print.
        out += "<td class=\"st k-" + status.kind + "\">";
        out += kindSymbol(status.kind);
        out += " " + escape(status.text) + "</td></tr>";
    }
    out += "</tbody></table>";

    // Closes the footer, the "doc" container, the body and the document, in the reverse order of
    // their opening.
    out += "<footer>" + escape(formatText(t("footer.gen"), {appVersion, date(generatedAt)})) + "<br>" +
           escape(t("footer.basis")) + "</footer></div></body></html>\n";
    return out;
}

}  // namespace tallyport
