#pragma once

// The Sony reader: the camera's NonRealTimeMeta XML (inside the clip or beside it) and the lens
// and exposure data of the first frame's "rtmd" sample. The XML is searched for fixed pieces of
// text, not parsed as a tree.

#include "kivo-metadata-core/src/boxes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::sony {

struct ExposureTime {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    bool operator==(const ExposureTime&) const = default;
};

// The values of the first "rtmd" sample.
struct Rtmd {
    std::optional<double> iris;               // f-number
    std::optional<double> focus_distance;     // metres
    std::optional<double> focal_length_35mm;  // millimetres
    std::optional<double> focal_length;       // millimetres
    std::optional<std::uint16_t> focus_ring;
    std::optional<std::uint16_t> zoom_ring;
    std::optional<std::string> ae_mode;
    std::optional<std::string> af_area;
    std::optional<std::uint16_t> sensor_width;   // micrometres
    std::optional<std::uint16_t> sensor_height;  // micrometres
    std::optional<double> shutter_angle;         // degrees
    std::optional<ExposureTime> exposure_time;
    std::optional<double> gain_db;
    std::optional<std::uint16_t> iso;
    std::optional<std::uint16_t> extender;  // per cent
    std::optional<std::string> wb_mode;
    std::optional<std::uint16_t> exposure_index;
    std::optional<std::uint8_t> wb_code;
};

struct Sony : Rtmd {
    std::string origin;  // "embedded" or "sidecar"
    std::optional<std::string> gamma;
    std::optional<std::string> primaries;
    std::optional<std::string> coding_equations;
    std::optional<std::string> rec_type;
    std::optional<bool> cache_rec;
    std::optional<std::string> manufacturer;
    std::optional<std::string> model_name;
    bool half_step = false;
    std::optional<std::uint32_t> ltc;
};

// Text search on the XML.
std::optional<std::string_view> first_tag(std::string_view text, std::string_view prefix);
std::optional<std::string_view> attr(std::string_view text, std::string_view name);
std::optional<std::string_view> item(std::string_view text, std::string_view name);

// The NRT members only, or nothing when the text is no NRT document or names neither gamma,
// primaries nor model.
std::optional<Sony> parse_nrt(std::string_view xml, const std::string& origin);

Rtmd parse_rtmd(boxes::Bytes sample);

// What the media file itself holds: the embedded NRT values and the first "rtmd" sample.
struct Embedded {
    std::optional<Sony> nrt;
    std::optional<std::vector<std::uint8_t>> rtmd;
};
Embedded read_embedded(int fd);

// The clip's values: embedded XML for "mp4", "mov" and "m4v" files, else the XML beside the clip
// ("<stem>M01.XML", then "<stem>M01.xml"), with the first frame's values added. Never fails loudly.
std::optional<Sony> read(const std::string& path);

std::optional<std::string> ltc_text(const Sony& sony);

std::optional<std::string> curve_name(std::string_view word);
std::optional<std::string> gamut_name(std::string_view word);
std::optional<std::string> gamma_implied_gamut(std::string_view word);

}  // namespace kivo::sony
