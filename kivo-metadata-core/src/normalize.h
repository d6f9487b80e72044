#pragma once

// The normalised fields of a clip: the rules that make one field from the tags exiftool reported
// and the own readers decoded, and the ordered table every clip carries.
//
// Numbers are written with snprintf in the C locale the extractor never leaves: it rounds the
// exact binary value, half to even. Text rules use ICU's root locale, never the process's.

#include "kivo-metadata-core/src/cndm.h"
#include "kivo-metadata-core/src/model.h"
#include "kivo-metadata-core/src/sony.h"
#include "kivo-metadata-core/src/tmcd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::normalize {

// A view over one clip's tags, in exiftool's order. Lookups walk the list front to back; nothing
// is copied or indexed, so the view must not outlive the list.
class Idx {
public:
    explicit Idx(std::span<const model::RawTag> tags) : tags_(tags) {}

    // The first tag matching "group pattern:name": the name byte for byte, the group equal to the
    // pattern or, for a pattern ending in "*", beginning with what stands before the "*".
    const model::RawTag* find(std::string_view key) const;

    std::span<const model::RawTag> tags() const { return tags_; }

private:
    std::span<const model::RawTag> tags_;
};

// A tag's number: a JSON number as it is, or the leading run of digits, "." and "-" of a string.
// Nothing for any other value, a run that is no decimal number, or a result that is not finite.
std::optional<double> num(const model::RawTag& tag);

// The text without the characters of the Unicode White_Space property (line breaks, U+00A0,
// U+2003, U+3000 ...) at either end; a byte that is not UTF-8 stops the trim. The one rule for
// "white space" wherever the extractor trims text.
std::string_view trim_white_space(std::string_view text);

// The printed text, else the raw string, else raw's compact JSON; trimmed of White_Space.
std::string printed(const model::RawTag& tag);

// Whether the text is a placeholder ("n/a", "undef", "Unknown ...", a zero date ...).
bool useless(std::string_view text);

// The alphabetic characters and those of general category Nd, Nl or No, lower-cased.
std::string norm(std::string_view text);

// x with `places` decimals, then trailing zeros and a trailing point removed.
std::string trim_num(double x, int places);

// x with exactly `places` decimals.
std::string fixed(double x, int places);

// Whether a white-balance tag says automatic.
bool wb_class(const model::RawTag& tag);

using Formatter = std::optional<std::string> (*)(const model::RawTag&);
std::optional<std::string> fmt_text(const model::RawTag& tag);
std::optional<std::string> fmt_iso(const model::RawTag& tag);
std::optional<std::string> fmt_fnum(const model::RawTag& tag);
std::optional<std::string> fmt_focal(const model::RawTag& tag);
std::optional<std::string> fmt_shut(const model::RawTag& tag);
std::optional<std::string> fmt_kelvin(const model::RawTag& tag);
std::optional<std::string> fmt_wbmode(const model::RawTag& tag);
std::optional<std::string> fmt_fps(const model::RawTag& tag);

// A time in seconds as "1/50 s" or "2.25 s"; empty for a time not above 0; nothing when the
// reciprocal of a tiny time is not finite.
std::optional<std::string> fmt_shutter(double seconds);

// How another source stands against the primary's.
enum Agreement : std::uint8_t { agree = 0, close = 1, differ = 2 };
using Comparator = Agreement (*)(const model::RawTag& primary, const model::RawTag& other);
Agreement same_text(const model::RawTag& primary, const model::RawTag& other);
Agreement same_num(const model::RawTag& primary, const model::RawTag& other);
Agreement same_wb(const model::RawTag& primary, const model::RawTag& other);
Agreement same_any(const model::RawTag& primary, const model::RawTag& other);

struct Candidate {
    std::string_view key;
    model::Kind kind = model::Kind::declared;
};

// One field from its candidates in priority order: the first usable one gives the value, the
// others are compared with it and kept as alternates.
model::Field field(const Idx& index, std::string_view id, std::string_view section,
                   std::span<const Candidate> candidates, Formatter formatter, Comparator comparator);

model::SourceRef sref(const model::RawTag& tag, model::Kind kind);
model::Field unavailable(std::string_view id, std::string_view section, std::optional<std::string> note);
model::Field declared(std::string_view id, std::string_view section, std::string value, const model::RawTag& tag,
                      std::optional<std::string> note);
// The gamut a picture profile implies, made by the rule named (e.g. "V-Log->V-Gamut").
model::Field computed(std::string value, std::string_view rule, const model::RawTag& tag);
// A value the Sony reader decoded; `origin` "sidecar" when its XML lay beside the clip.
model::Field dec(std::string_view id, std::string_view section, std::string value, std::string_view tag_name,
                 nlohmann::json raw, std::string_view origin);
// A track's own colour description label, unchanged.
model::Field container_field(const Idx& index, std::string_view id, std::string_view name);
// A Canon maker-note curve or gamut standing alone becomes a hint behind no value.
model::Field demote_maker_hint(model::Field field);

using CodeName = std::optional<std::string> (*)(std::uint8_t);
using WordName = std::optional<std::string> (*)(std::string_view);

// The curve or gamut from a code of the Canon reader, over the field the tags gave.
std::optional<model::Field> cndm_field(std::string_view id, bool present, std::uint8_t code, CodeName lookup,
                                       std::optional<model::Field> earlier);

// The curve or gamut from a text of the Sony reader; it replaces whatever the tags gave.
std::optional<model::Field> sony_field(std::string_view id, const std::optional<std::string>& text, WordName lookup,
                                       std::string_view tag, std::string_view origin,
                                       const std::optional<std::string>& implied, std::optional<model::Field> earlier);

// Puts a Sony field into the table: into the first field of its id when that has no value, at
// the end when no field has its id, nowhere when a value is already there.
void fill_from_sony(std::vector<model::Field>& fields, model::Field sony_field);

// The whole ordered table of one clip: 24 fields, up to 40 with a Sony result.
std::vector<model::Field> build_fields(std::span<const model::RawTag> tags,
                                       const std::optional<tmcd::StartTimecode>& timecode,
                                       const std::optional<cndm::CanonColour>& canon,
                                       const std::optional<sony::Sony>& sony, unsigned long long size,
                                       std::string_view extension);

}  // namespace kivo::normalize
