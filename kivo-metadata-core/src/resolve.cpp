/*
 * Turns the fields of clips into the bytes of a Resolve CSV, and lets a user's curve and gamut
 * replace what was read. resolve_csv_unique groups clips by name, drops the groups that disagree
 * and hands the rest to resolve_csv, which places the values from resolve_values by column name
 * and encodes the finished text once. Confirmations run from read_confirmations through
 * apply_confirmations into the clips themselves, so they must be applied before the CSV or the
 * input space is asked for.
 */
#include "kivo-metadata-core/src/resolve.h"

#include "Tallyport/core/UTF8.h"
#include "platform/Fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::exporting {

namespace {

// The pointer leads into clip.fields and holds only until that vector changes. Of several fields
// with one id the first counts, and confirm changes that same one.
const model::Field* first_field(const model::Clip& clip, const std::string& id) {
    for (const auto& field : clip.fields)
        if (field.id == id) return &field;
    return nullptr;
}

// From the first ASCII digit, the digits and dots that follow it: "f/2.8" gives "2.8".
std::string number_in(const std::string& text) {
    const auto first = text.find_first_of("0123456789");
    if (first == std::string::npos) return "";
    std::size_t end = first;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    return text.substr(first, end - first);
}

// An absent note passes, since it differs from the text compared here; only the exact note
// "viewing_metadata" bars a field.
bool trusted_for_notes(const model::Field& field) {
    return (field.status == model::Status::found || field.status == model::Status::confirmed) &&
           field.note != std::optional<std::string>("viewing_metadata") && field.value;
}

// Confirmed, or found by the Canon or Sony reader, which read the camera's own colour codes.
bool trusted_for_input(const model::Field* field) {
    if (!field || !field->value) return false;
    // confirm sets this status, so a user's choice passes without a look at its source.
    if (field->status == model::Status::confirmed) return true;
    return field->status == model::Status::found && field->primary &&
           (field->primary->source == "kivo-cndm" || field->primary->source == "kivo-sony");
}

void append_utf16le(std::string& out, const std::string& text) {
    auto unit = [&out](char16_t u) {
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (std::size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        std::size_t length = tallyport::decodeUTF8(text, at, cp);
        // A length of 0 is taken as bytes that do not decode: one replacement character is written
        // and one byte skipped, so the loop always moves on.
        if (length == 0) {
            cp = 0xfffd;
            length = 1;
        }
        if (cp >= 0x10000) {
            // Code points beyond 16 bits take a surrogate pair. U+1F600 leaves v = 0xF600, whose
            // upper bits 0x3D give 0xD83D and lower bits 0x200 give 0xDE00, written as the bytes
            // 3D D8 00 DE.
            const char32_t v = cp - 0x10000;
            unit(static_cast<char16_t>(0xd800 + (v >> 10)));
            unit(static_cast<char16_t>(0xdc00 + (v & 0x3ff)));
        } else {
            unit(static_cast<char16_t>(cp));
        }
        at += length;
    }
}

// The order here is the order of cells in a row. The first two come from the clip itself; the
// other eight are matched by text with the names in resolve_values, so a name changed in one place
// only leaves its column empty.
constexpr std::array<const char*, 10> columns{"File Name",        "Clip Directory", "Camera Manufacturer",
                                              "Camera Type",      "Lens Type",      "Focal Point (mm)",
                                              "ISO",              "White Point (Kelvin)", "Gamma Notes",
                                              "Color Space Notes"};

std::string csv_line(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += ',';
        line += q(cells[i]);
    }
    return line + "\r\n";
}

// Changes an existing field and never adds one: a clip without the id stays as it was.
void confirm(model::Clip& clip, const std::string& id, const std::string& value) {
    auto field = std::find_if(clip.fields.begin(), clip.fields.end(), [&id](const model::Field& f) { return f.id == id; });
    if (field == clip.fields.end()) return;
    // The old source is saved before the new one overwrites primary below; put at the front, it
    // stays ahead of the older alternates.
    if (field->primary) field->alternates.insert(field->alternates.begin(), *field->primary);
    field->value = value;
    field->status = model::Status::confirmed;
    field->primary = model::SourceRef{"user", "", id, nlohmann::json(value), std::nullopt, model::Kind::user};
    // Replacing the note also lifts a "viewing_metadata" mark, which would keep the value out of
    // the notes columns.
    field->note = "user_confirmed";
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
    const auto member = object.find(name);
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

}  // namespace

// A column without a usable value gets no entry at all, not an empty one. resolve_csv fills the
// gap, and resolve_csv_unique compares these lists whole, so a changed rule here also changes
// which clips count as agreeing.
std::vector<ColumnValue> resolve_values(const model::Clip& clip) {
    struct Column {
        const char* name;
        const char* field;
        enum { as_is, number, note } how;
    };
    constexpr std::array<Column, 8> table{{{"Camera Manufacturer", "make", Column::as_is},
                                           {"Camera Type", "camera_model", Column::as_is},
                                           {"Lens Type", "lens", Column::as_is},
                                           {"Focal Point (mm)", "focal_length", Column::number},
                                           {"ISO", "iso", Column::number},
                                           {"White Point (Kelvin)", "wb_temp", Column::number},
                                           {"Gamma Notes", "curve", Column::note},
                                           {"Color Space Notes", "gamut", Column::note}}};
    std::vector<ColumnValue> values;
    for (const auto& column : table) {
        const model::Field* field = first_field(clip, column.field);
        if (!field || !field->value) continue;
        switch (column.how) {
            case Column::as_is: values.emplace_back(column.name, *field->value); break;
            case Column::number:
                if (std::string n = number_in(*field->value); !n.empty()) values.emplace_back(column.name, std::move(n));
                break;
            case Column::note:
                if (trusted_for_notes(*field)) values.emplace_back(column.name, *field->value);
                break;
        }
    }
    return values;
}

std::optional<std::pair<std::string, std::string>> resolve_input_space(const model::Clip& clip) {
    const model::Field* curve = first_field(clip, "curve");
    const model::Field* gamut = first_field(clip, "gamut");
    if (!trusted_for_input(curve) || !trusted_for_input(gamut)) return std::nullopt;
    struct Known {
        const char* gamut;
        const char* curve;
        const char* space;
    };
    // Neither half is enough alone: S-Log3 appears with two gamuts and Cinema Gamut with two
    // curves. Names must match exactly, and a pair not listed, such as S-Gamut with S-Log3, gives
    // no input space.
    constexpr std::array<Known, 6> known{{{"S-Gamut", "S-Log2", "S-Gamut/S-Log2"},
                                          {"S-Gamut3", "S-Log3", "S-Gamut3/S-Log3"},
                                          {"S-Gamut3.Cine", "S-Log3", "S-Gamut3.Cine/S-Log3"},
                                          {"V-Gamut", "V-Log", "Panasonic V-Gamut/V-Log"},
                                          {"Cinema Gamut", "Canon Log 2", "Canon Cinema Gamut/Canon Log 2"},
                                          {"Cinema Gamut", "Canon Log 3", "Canon Cinema Gamut/Canon Log 3"}}};
    for (const auto& k : known)
        if (*gamut->value == k.gamut && *curve->value == k.curve) return std::make_pair(std::string(k.space), *curve->value);
    return std::nullopt;
}

std::string q(const std::string& text) {
    // A bare CR splits the row for readers that end lines at CR, so it is quoted like a line feed.
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string resolve_csv(const std::vector<model::Clip>& clips) {
    std::string text = csv_line(std::vector<std::string>(columns.begin(), columns.end()));
    for (const auto& clip : clips) {
        std::vector<std::string> cells{clip.name, clip.dir};
        const auto values = resolve_values(clip);
        // Starts at 2 because name and folder are already in place. A column the clip lacks still
        // gets an empty cell, so each row has ten cells and later values do not slide left.
        for (std::size_t c = 2; c < columns.size(); ++c) {
            const auto value = std::find_if(values.begin(), values.end(),
                                            [&](const ColumnValue& v) { return v.first == columns[c]; });
            cells.push_back(value == values.end() ? "" : value->second);
        }
        text += csv_line(cells);
    }
    std::string bytes = "\xff\xfe";
    append_utf16le(bytes, text);
    return bytes;
}

UniqueCsv resolve_csv_unique(const std::vector<model::Clip>& clips) {
    // Names one disk or one editor may take for one name (C0001.MP4 and c0001.mp4, σ and Σ, a
    // composed and a decomposed é) are one group: of two that disagree, neither can be told apart.
    std::map<std::string, std::vector<std::size_t>> groups;
    std::vector<std::string> keys;
    std::vector<std::vector<ColumnValue>> values;
    // keys, values and clips share one index, and the groups hold such indexes. Judging needs
    // whole groups, so it waits for a second pass.
    for (std::size_t i = 0; i < clips.size(); ++i) {
        keys.push_back(tallyport::unicode::nameKey(clips[i].name));
        groups[keys.back()].push_back(i);
        values.push_back(resolve_values(clips[i]));
    }
    UniqueCsv unique;
    std::vector<model::Clip> kept;
    // Of a group that agrees, one row per name as spelled: CLIP.MOV and clip.mov each get theirs
    // (an editor that tells them apart finds both), while a second clip of the very same name
    // adds nothing its first row does not say.
    std::set<std::string> written;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const auto& group = groups[keys[i]];
        // A group of one agrees with itself. If C0001.MP4 has ISO 800 and c0001.mp4 has ISO 400,
        // each differs from the other and both are excluded; a value only one of them has counts
        // as a difference too. Folders are not compared.
        const bool agree = std::all_of(group.begin(), group.end(), [&](std::size_t j) { return values[j] == values[i]; });
        if (!agree)
            unique.excluded.push_back(clips[i].path);
        else if (written.insert(clips[i].name).second)
            kept.push_back(clips[i]);
    }
    unique.rows = kept.size();
    unique.csv = resolve_csv(kept);
    return unique;
}

void apply_confirmation(model::Clip& clip, const std::optional<std::string>& curve,
                        const std::optional<std::string>& gamut) {
    if (curve) confirm(clip, "curve", *curve);
    if (gamut) confirm(clip, "gamut", *gamut);
}

// A failure to open, read or parse gives an empty object, which changes no clip. Valid JSON of
// another kind is returned as it is; apply_confirmations turns it away.
nlohmann::json read_confirmations(const std::optional<std::string>& path) {
    const nlohmann::json empty = nlohmann::json::object();
    if (!path) return empty;
    // Opened without blocking and read only when it is a regular file: a FIFO given by mistake
    // must not hold the command.
    platform::UniqueFd fd(platform::openRetrying(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file checked is the file read.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return empty;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return empty;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!tallyport::unicode::isValidUtf8(text)) return empty;
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    return document.is_discarded() ? empty : document;
}

void apply_confirmations(std::vector<model::Clip>& clips, const nlohmann::json& document) {
    if (!document.is_object()) return;
    for (auto& clip : clips) {
        // Looked up by clip.path, which build_clip makes from the path with invalid UTF-8
        // replaced, so the document's keys must be spelled that way.
        const auto member = document.find(clip.path);
        if (member == document.end()) continue;
        if (!member->is_object()) {
            apply_confirmation(clip, std::nullopt, std::nullopt);
            continue;
        }
        apply_confirmation(clip, text_member(*member, "curve"), text_member(*member, "gamut"));
    }
}

}  // namespace kivo::exporting
