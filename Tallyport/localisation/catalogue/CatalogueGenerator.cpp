// Turns the catalogue's tab-separated tables into one C++ source at build time, so that a
// translator edits data, never code.
//
// Usage: tp_catalogue_generator OUTPUT.cpp FUNCTION TABLE.tsv [FUNCTION TABLE.tsv ...]
//
// Table format (UTF-8): the first line is the header "key<TAB>ro<TAB>en<TAB>es"; every further
// line is one row with exactly four fields. Empty lines and lines starting with "#" are
// skipped. Inside a field "\n" is a line break, "\t" a tab and "\\" a backslash; any other
// backslash sequence is refused. A malformed table fails the build, naming its file and line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
    std::string key;
    std::string texts[3];
};

[[noreturn]] void fail(const std::string& where, const std::string& message) {
    std::cerr << where << ": " << message << '\n';
    std::exit(1);
}

bool isValidUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        unsigned int cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string unescape(const std::string& field, const std::string& where) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (i + 1 >= field.size()) fail(where, "backslash at the end of a field");
        const char next = field[++i];
        if (next == 'n') out += '\n';
        else if (next == 't') out += '\t';
        else if (next == '\\') out += '\\';
        else fail(where, std::string("unknown escape \\") + next);
    }
    return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

std::vector<Row> readTable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot be opened");
    std::vector<Row> rows;
    std::set<std::string> keys;
    std::string line;
    int lineNumber = 0;
    bool sawHeader = false;
    while (std::getline(in, line)) {
        ++lineNumber;
        const std::string where = path + ":" + std::to_string(lineNumber);
        if (!line.empty() && line.back() == '\r') fail(where, "carriage return (save with LF line ends)");
        if (line.empty() || line.front() == '#') continue;
        if (!isValidUtf8(line)) fail(where, "not valid UTF-8");
        const std::vector<std::string> fields = splitTabs(line);
        if (fields.size() != 4) {
            fail(where, "expected 4 tab-separated fields, found " + std::to_string(fields.size()));
        }
        if (!sawHeader) {
            if (fields[0] != "key" || fields[1] != "ro" || fields[2] != "en" || fields[3] != "es") {
                fail(where, "header must be key, ro, en, es");
            }
            sawHeader = true;
            continue;
        }
        Row row;
        row.key = fields[0];
        if (row.key.empty()) fail(where, "empty key");
        if (!keys.insert(row.key).second) fail(where, "duplicate key " + row.key);
        for (int lang = 0; lang < 3; ++lang) {
            row.texts[lang] = unescape(fields[lang + 1], where);
            if (row.texts[lang].empty()) fail(where, "empty text for " + row.key);
        }
        rows.push_back(std::move(row));
    }
    if (!sawHeader) fail(path, "no header line");
    return rows;
}

// A C++ string literal holding exactly the text's bytes. Bytes outside printable ASCII are
// written as three-digit octal escapes, which (unlike hex escapes) never swallow the next
// character.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7F && c != '?') {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    out += '"';
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 2) % 2 != 0) {
        std::cerr << "usage: " << argv[0] << " OUTPUT.cpp FUNCTION TABLE.tsv [FUNCTION TABLE.tsv ...]\n";
        return 2;
    }
    std::ostringstream code;
    code << "// Generated by tp_catalogue_generator from the catalogue tables. Do not edit.\n"
         << "#include \"Tallyport/localisation/Catalogue.h\"\n\n"
         << "namespace tallyport {\n";
    for (int i = 2; i < argc; i += 2) {
        const std::string function = argv[i];
        const std::vector<Row> rows = readTable(argv[i + 1]);
        code << "\nnamespace {\nconstexpr CatalogueRow k_" << function << "[] = {\n";
        for (const Row& row : rows) {
            code << "    {" << literal(row.key) << ", {" << literal(row.texts[0]) << ", "
                 << literal(row.texts[1]) << ", " << literal(row.texts[2]) << "}},\n";
        }
        if (rows.empty()) code << "    {\"\", {\"\", \"\", \"\"}},\n";
        code << "};\n}  // namespace\n\n"
             << "std::span<const CatalogueRow> " << function << "() {\n"
             << "    return std::span<const CatalogueRow>(k_" << function << ", " << rows.size() << ");\n"
             << "}\n";
    }
    code << "\n}  // namespace tallyport\n";

    const std::string output = argv[1];
    const std::string temporary = output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << code.str();
        if (!out) fail(temporary, "cannot be written");
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0) fail(output, "cannot be replaced");
    return 0;
}
