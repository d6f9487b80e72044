// Whole field tables as golden cases. Each folder under cases/fields/ holds the raw tags of one
// clip (tags.json: group, name, raw, printed), what the own readers found and the file's size and
// extension (readers.json), and the whole table expected (expected.json, one field a line).
// With KIVO_FIELDS_WRITE set, the tables are written instead of compared: read them before
// committing them.
#include "kivo-metadata-core/src/normalize.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kivo::normalize {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Feeds each case folder through build_fields and compares the resulting table with the stored
// one, or stores it anew. GoldenCases walks the folders; tableOf turns the two input files into
// typed values, with member and sonyOf handling what may be absent; tableText makes the text that
// is written, or shown when the field counts differ. The cases share no state, but a failed ASSERT
// or a JSON exception ends the walk, so the folders after it are not checked.
const fs::path fieldCasesDir = fs::path(KIVO_CASES_DIR) / "fields";

// An absent member and a null one both give nullopt; a value of the wrong kind throws. Numbers are
// converted without a range check, so a case file must keep to T's range: 65536 read as
// std::uint16_t would become 0.
template <typename T>
std::optional<T> member(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

// A null "sony" means that reader found nothing. An object must have "origin", as at() throws
// without it; the other members may be left out.
std::optional<sony::Sony> sonyOf(const json& j) {
    if (j.is_null()) return std::nullopt;
    sony::Sony s;
    s.origin = j.at("origin").get<std::string>();
    s.iris = member<double>(j, "iris");
    s.focus_distance = member<double>(j, "focus_distance");
    s.focal_length_35mm = member<double>(j, "focal_length_35mm");
    s.focal_length = member<double>(j, "focal_length");
    s.focus_ring = member<std::uint16_t>(j, "focus_ring");
    s.zoom_ring = member<std::uint16_t>(j, "zoom_ring");
    s.ae_mode = member<std::string>(j, "ae_mode");
    s.af_area = member<std::string>(j, "af_area");
    s.sensor_width = member<std::uint16_t>(j, "sensor_width");
    s.sensor_height = member<std::uint16_t>(j, "sensor_height");
    s.shutter_angle = member<double>(j, "shutter_angle");
    // Written as a two-element array: [1, 50] gives 1 and 50 in that order. at() throws on a
    // shorter array instead of reading past its end.
    if (const auto t = member<std::vector<std::uint32_t>>(j, "exposure_time")) s.exposure_time = {t->at(0), t->at(1)};
    s.gain_db = member<double>(j, "gain_db");
    s.iso = member<std::uint16_t>(j, "iso");
    s.extender = member<std::uint16_t>(j, "extender");
    s.wb_mode = member<std::string>(j, "wb_mode");
    s.exposure_index = member<std::uint16_t>(j, "exposure_index");
    s.wb_code = member<std::uint8_t>(j, "wb_code");
    s.gamma = member<std::string>(j, "gamma");
    s.primaries = member<std::string>(j, "primaries");
    s.coding_equations = member<std::string>(j, "coding_equations");
    s.rec_type = member<std::string>(j, "rec_type");
    s.cache_rec = member<bool>(j, "cache_rec");
    s.manufacturer = member<std::string>(j, "manufacturer");
    s.model_name = member<std::string>(j, "model_name");
    // Absent, null and false all come out as false here, so a case file names this member only
    // when it is true.
    s.half_step = member<bool>(j, "half_step").value_or(false);
    s.ltc = member<std::uint32_t>(j, "ltc");
    return s;
}

std::vector<model::Field> tableOf(const fs::path& caseDir) {
    const json tagList = json::parse(testsupport::readFile(caseDir / "tags.json"));
    std::vector<model::RawTag> tags;
    // "raw" is passed on as the JSON value itself, which keeps 4 and 4.0 apart; "printed" may be
    // missing.
    for (const auto& t : tagList)
        tags.push_back({t.at("group").get<std::string>(), t.at("name").get<std::string>(), t.at("raw"),
                        member<std::string>(t, "printed")});
    // All five keys (timecode, canon, sony, size, ext) must be present. A reader that found
    // nothing is written as null, not left out, because at() throws on a missing key.
    const json readers = json::parse(testsupport::readFile(caseDir / "readers.json"));
    std::optional<tmcd::StartTimecode> timecode;
    if (const auto& t = readers.at("timecode"); !t.is_null())
        timecode = tmcd::StartTimecode{t.at("text").get<std::string>(), t.at("counter").get<std::int64_t>(),
                                       t.at("fps").get<std::uint8_t>(), t.at("drop_frame").get<bool>()};
    std::optional<cndm::CanonColour> canon;
    // Null means no Canon colour at all, while an object without "curve" and "gamut" gives a
    // CanonColour whose two members are empty.
    if (const auto& c = readers.at("canon"); !c.is_null())
        canon = cndm::CanonColour{member<std::uint8_t>(c, "curve"), member<std::uint8_t>(c, "gamut")};
    return build_fields(tags, timecode, canon, sonyOf(readers.at("sony")), readers.at("size").get<unsigned long long>(),
                        readers.at("ext").get<std::string>());
}

// One field a line, so that a changed field shows as one changed line.
std::string tableText(const std::vector<model::Field>& fields) {
    // The text must stay valid JSON, because the comparing run parses it back. Commas follow all
    // fields but the last, and an empty table gives "[" and "]" on two lines.
    std::string text = "[\n";
    for (std::size_t i = 0; i < fields.size(); ++i)
        text += "  " + model::compact_text(model::to_json(fields[i])) + (i + 1 < fields.size() ? ",\n" : "\n");
    return text + "]\n";
}

TEST(FieldTables, GoldenCases) {
    // Only the variable's presence counts: KIVO_FIELDS_WRITE=0 writes as well.
    const bool write = std::getenv("KIVO_FIELDS_WRITE") != nullptr;
    int ran = 0;
    // Each entry here is taken as a case folder, so nothing else may be put beside them.
    for (const auto& entry : fs::directory_iterator(fieldCasesDir)) {
        const fs::path caseDir = entry.path();
        SCOPED_TRACE(caseDir.filename().string());
        const auto fields = tableOf(caseDir);
        const std::string actual = tableText(fields);
        if (write) {
            testsupport::writeFile(caseDir / "expected.json", actual);
        } else {
            // Compared field by field, each as its compact text: 4.0 and 4 are different raws.
            const json expected = json::parse(testsupport::readFile(caseDir / "expected.json"));
            // Must be an ASSERT: the loop below indexes expected by the positions of fields.
            ASSERT_EQ(expected.size(), fields.size()) << actual;
            for (std::size_t i = 0; i < fields.size(); ++i)
                EXPECT_EQ(model::compact_text(model::to_json(fields[i])), model::compact_text(expected[i]))
                    << "field " << i;
        }
        // These checks also run in write mode, but only after the file is written, so a table that
        // breaks them is already on disk. The lower bound also makes back() valid below.
        ASSERT_LE(fields.size(), 40u);
        ASSERT_GE(fields.size(), 24u);
        EXPECT_EQ(fields.back().id, "file_size");
        ++ran;
    }
    // Without this count the test would pass on an empty cases folder.
    EXPECT_GE(ran, 10);
}

}  // namespace
}  // namespace kivo::normalize
