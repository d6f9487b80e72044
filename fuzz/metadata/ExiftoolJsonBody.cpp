/*
 * Feeds one fuzz input through exiftool output parsing, merging, field building and JSON writing,
 * and aborts at the first property that fails. The input is cut into two texts, which are parsed
 * and merged into a table keyed by file. Each entry, tags or error, becomes a clip whose fields
 * are built twice, without and with fixed reader results, and checked both times. The clip's JSON
 * line is then checked for valid syntax.
 */
#include "fuzz/metadata/ExiftoolJsonBody.h"

#include "kivo-metadata-core/src/exiftool.h"
#include "kivo-metadata-core/src/model.h"
#include "kivo-metadata-core/src/normalize.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::fuzz {

namespace {

// Aborts rather than returning an error, so that a fuzzer or a corpus replay sees a crash.
[[noreturn]] void broken(const char* property, std::size_t size) {
    std::fprintf(stderr, "property broken: %s (input of %zu bytes)\n", property, size);
    std::abort();
}

// The do/while makes the check a single statement, so it can stand under an unbraced if. The
// condition's own text becomes the property name in the report.
#define FUZZ_REQUIRE(condition, size)              \
    do {                                           \
        if (!(condition)) broken(#condition, size); \
    } while (0)

// Reader results with every member set, so that every fill and every colour step runs.
sony::Sony fullSony() {
    sony::Sony s;
    s.origin = "embedded";
    s.iris = 4.0;
    s.focus_distance = 2.5;
    s.focal_length_35mm = 35.0;
    s.focal_length = 24.0;
    s.focus_ring = 32768;
    s.zoom_ring = 65535;
    s.ae_mode = "Manual";
    s.af_area = "Wide";
    s.sensor_width = 35700;
    s.sensor_height = 23800;
    s.shutter_angle = 180.0;
    s.exposure_time = sony::ExposureTime{1, 50};
    s.gain_db = 3.0;
    s.iso = 800;
    s.extender = 100;
    s.wb_mode = "Automatic";
    s.exposure_index = 640;
    s.wb_code = 4;
    s.gamma = "s-log3-cine";
    s.primaries = "s-gamut3";
    s.coding_equations = "rec709";
    s.rec_type = "normal";
    s.cache_rec = true;
    s.manufacturer = "Sony";
    s.model_name = "ILCE-7SM3";
    s.ltc = 0x00000011;
    return s;
}

// `most` is the row limit. With 24 as the floor too, the table without reader results must have
// exactly 24 rows.
void checkTable(const std::vector<model::Field>& fields, std::size_t most, std::size_t size) {
    FUZZ_REQUIRE(fields.size() >= 24 && fields.size() <= most, size);
    FUZZ_REQUIRE(fields.back().id == "file_size", size);
    for (const auto& f : fields) {
        // A value stands exactly when the status says one does.
        FUZZ_REQUIRE(f.value.has_value() == (f.status != model::Status::unavailable), size);
        if (f.status == model::Status::unavailable) FUZZ_REQUIRE(!f.primary, size);
    }
}

}  // namespace

int exiftoolJson(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    // Without a NUL, `nul` is npos and substr takes the whole input, leaving the printed half
    // empty. Later NULs stay in the printed half.
    const std::string numericOut(input.substr(0, nul));
    const std::string printedOut(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
    static const std::vector<std::string> files{"./A001.MOV", "./clips/b002.mp4", "C:/Cards/C003.MXF"};

    const exiftool::BatchTable table =
        exiftool::merge(exiftool::parse_output(numericOut, ""), exiftool::parse_output(printedOut, ""), files);
    // Drop-frame count for one hour: 108000 - 2 * 54 = 107892.
    static const tmcd::StartTimecode timecode{"01:00:00;00", 107892, 30, true};
    static const cndm::CanonColour canon{7, 2};
    static const sony::Sony sony = fullSony();
    for (const auto& [key, result] : table) {
        model::Clip clip;
        clip.path = key;
        clip.ext = "mov";
        clip.size = size;
        if (const auto* tags = std::get_if<std::vector<model::RawTag>>(&result)) {
            clip.tags = *tags;
            clip.ok = true;
        } else {
            // A failed entry keeps its tags empty and still goes through both tables.
            clip.error = std::get<std::string>(result);
        }
        const auto bare = normalize::build_fields(clip.tags, std::nullopt, std::nullopt, std::nullopt, clip.size, clip.ext);
        checkTable(bare, 24, size);
        clip.fields = normalize::build_fields(clip.tags, timecode, canon, sony, clip.size, clip.ext);
        checkTable(clip.fields, 40, size);
        const std::string line = model::clip_json_text(clip);
        FUZZ_REQUIRE(nlohmann::json::accept(line), size);
    }
    return 0;
}

}  // namespace kivo::fuzz
