#pragma once

// The Canon reader: the transfer curve and colour gamut codes of a clip's "cndm" metadata track.

#include "kivo-metadata-core/src/boxes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::cndm {

// A result with neither code: a "cndm" sample was read but held no usable item.
struct CanonColour {
    std::optional<std::uint8_t> curve;
    std::optional<std::uint8_t> gamut;
};

// The codes of one "cndm" sample: a run of KLV packets holding local items.
CanonColour parse_sample(boxes::Bytes sample);

// Nothing when the file holds no readable "cndm" sample. Never fails loudly.
std::optional<CanonColour> read(int fd);
std::optional<CanonColour> read(const std::string& path);

std::optional<std::string> curve_name(std::uint8_t code);
std::optional<std::string> gamut_name(std::uint8_t code);

}  // namespace kivo::cndm
