/*
 * Gathers a clip's Sony metadata from two sources: an XML text, inside the media file or beside
 * it, and the binary records of the first "rtmd" sample. `read` drives it: read_embedded searches
 * the media file, side_xml is the fallback for the XML, parse_nrt picks values out of the text,
 * and parse_rtmd hands each record to `apply`. The XML decides whether there is a result at all;
 * the sample's values are only added to it. The functions at the end turn stored words and packed
 * timecode into display text.
 */
#include "kivo-metadata-core/src/sony.h"

#include "kivo-metadata-core/src/side_file.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace kivo::sony {

namespace {

// Left without its ">" so that a root element with attributes matches too.
constexpr std::string_view nrt_start = "<NonRealTimeMeta";
constexpr std::string_view nrt_end = "</NonRealTimeMeta>";

// Copies the text, because the views point into an XML buffer that a Sony value may outlive.
std::optional<std::string> text_of(std::optional<std::string_view> view) {
    if (!view) return std::nullopt;
    return std::string(*view);
}

// 1 to 8 hexadecimal digits' worth of value, one leading "+" allowed.
std::optional<std::uint32_t> hex32(std::string_view text) {
    // A lone "+" leaves an empty text, which the next line rejects.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
        // Checked after each digit, so `value` stays below 2^36 and cannot overflow however long
        // the text is. Leading zeros are harmless for the same reason.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// mantissa × 10^exponent from the packed form: a signed 4-bit exponent, a 12-bit mantissa.
double decimal(const std::uint8_t* p, int extra_exponent) {
    // Flipping the nibble's top bit and taking 8 off extends its sign: 0xF becomes 7 - 8 = -1, and
    // 0x7 becomes 15 - 8 = 7. The bytes F1 F4 thus hold 0x1F4 × 10^-1, which is 50.
    const int exponent = ((p[0] >> 4) ^ 8) - 8 + extra_exponent;
    const double mantissa = ((p[0] & 0x0F) << 8) | p[1];
    // Dividing by an exact power of ten keeps 500 × 10^-1 at exactly 50.
    return exponent >= 0 ? mantissa * std::pow(10.0, exponent) : mantissa / std::pow(10.0, -exponent);
}

// Reads bytes 8 to 13 of the label, so the caller must have made sure of its length; `apply` asks
// for 16 bytes.
std::optional<std::string> exposure_mode(const std::uint8_t* label) {
    static constexpr std::uint8_t marker[5] = {0x05, 0x10, 0x01, 0x01, 0x01};
    if (std::memcmp(label + 8, marker, 5) != 0) return std::nullopt;
    static constexpr const char* names[] = {"Manual", "Full Auto", "Gain Priority Auto", "Iris Priority Auto",
                                            "Shutter Priority Auto"};
    // Byte 13 counts from 1 while the names are indexed from 0; 0 or anything above 5 has no name.
    if (label[13] < 1 || label[13] > 5) return std::nullopt;
    return names[label[13] - 1];
}

// The caller guarantees `length` readable bytes at `v`, and each case checks the length before
// touching them. With a wrong length most fields keep what they had, and a later record with the
// same tag replaces an earlier one.
void apply(Rtmd& r, std::uint16_t tag, const std::uint8_t* v, std::uint64_t length) {
    // A lambda and not a value, since a record may be shorter than two bytes and must not be read
    // before its length is checked.
    const auto u16 = [&] { return boxes::be16(v); };
    switch (tag) {
    case 0x8000:
        // A raw 49152 is 6 × 8192, so the f-number is 2^(8 - 6) = 4.
        if (length == 2) r.iris = std::pow(2.0, 8.0 - u16() / 8192.0);
        break;
    case 0x8001:
        if (length == 2) r.focus_distance = decimal(v, 0);
        break;
    case 0x8004:
        // The extra exponent of 3 turns metres into millimetres: D0 32 is 50 × 10^-3 m, and so 50
        // exactly.
        if (length == 2) r.focal_length_35mm = decimal(v, 3);
        break;
    case 0x8005:
        if (length == 2) r.focal_length = decimal(v, 3);
        break;
    case 0x800a:
        if (length == 2) r.focus_ring = u16();
        break;
    case 0x800b:
        if (length == 2) r.zoom_ring = u16();
        break;
    case 0x8100:
        // Unlike most cases here, a wrong length or an unknown label clears a value set earlier.
        r.ae_mode = length == 16 ? exposure_mode(v) : std::nullopt;
        break;
    case 0x8101:
        if (length == 1) {
            static constexpr const char* names[] = {"Manual", "Center Sensitive Auto", "Full Screen Sensing Auto",
                                                    "Multi Spot Sensing Auto", "Single Spot Sensing Auto"};
            // A code outside the table clears the field, so no name from an earlier record
            // remains.
            r.af_area = v[0] <= 4 ? std::optional<std::string>(names[v[0]]) : std::nullopt;
        }
        break;
    case 0x8104:
        if (length == 2) r.sensor_width = u16();
        break;
    case 0x8105:
        if (length == 2) r.sensor_height = u16();
        break;
    case 0x8108:
        // The raw unit is a sixtieth of a degree: 10800 is 180 degrees.
        if (length == 4) r.shutter_angle = boxes::be32(v) / 60.0;
        break;
    case 0x8109:
        // Kept as the two raw numbers, with no division, so a zero denominator can reach whoever
        // uses it.
        if (length == 8) r.exposure_time = ExposureTime{boxes::be32(v), boxes::be32(v + 4)};
        break;
    case 0x810a:
        if (length == 2) r.gain_db = u16() / 100.0;
        break;
    case 0x810b:
        if (length == 2) r.iso = u16();
        break;
    case 0x810c:
        if (length == 2) r.extender = u16();
        break;
    case 0x810d:
        if (length == 1) {
            static constexpr const char* names[] = {"Preset", "Automatic", "Hold", "One Push"};
            r.wb_mode = v[0] <= 3 ? std::optional<std::string>(names[v[0]]) : std::nullopt;
        }
        break;
    case 0x8115:
        if (length == 2) r.exposure_index = u16();
        break;
    case 0xe303:
        if (length == 1) r.wb_code = v[0];
        break;
    default:
        break;
    }
}

std::string lowered(std::string_view word) {
    std::string text(word);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The NRT document in a box payload, or nothing when the payload holds none.
std::optional<std::string> embedded_xml(const std::vector<std::uint8_t>& payload) {
    // The opening piece of text is 16 characters long, so a shorter payload cannot hold it.
    if (payload.size() < 16) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    const auto start = text.find(nrt_start);
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = text.find(nrt_end, start);
    // Without a closing tag the text runs to the end of the payload, so a cut-off document can
    // still give values. Otherwise the closing tag is included and whatever follows it is left
    // out.
    const auto length = end == std::string_view::npos ? std::string_view::npos : end + nrt_end.size() - start;
    return tallyport::replacingInvalidUTF8(std::string(text.substr(start, length)));
}

// For "/card/C0001.MP4" this tries "/card/C0001M01.XML", then "/card/C0001M01.xml". A name whose
// only dot comes first is kept whole as the stem.
std::optional<std::string> side_xml(const std::string& path) {
    const std::string name = tallyport::lastPathComponent(path);
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string folder = path.substr(0, path.size() - name.size());
    for (const char* extension : {"XML", "xml"}) {
        // A file that is missing, over the limit or not valid UTF-8 does not end the search; the
        // other spelling still gets its turn.
        auto text = side::read_small(folder + stem + "M01." + extension, boxes::meta_limit);
        if (text && tallyport::unicode::isValidUtf8(*text)) return text;
    }
    return std::nullopt;
}

}  // namespace

// The result runs from the prefix up to, but without, the ">". It is a view into `text` and is
// valid only as long as that is.
std::optional<std::string_view> first_tag(std::string_view text, std::string_view prefix) {
    const auto start = text.find(prefix);
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = text.find('>', start);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(start, end - start);
}

// An attribute written as name="" gives an empty view, which is not the same as nothing.
std::optional<std::string_view> attr(std::string_view text, std::string_view name) {
    std::string wanted(name);
    wanted += "=\"";
    const auto at = text.find(wanted);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + wanted.size();
    const auto end = text.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(start, end - start);
}

std::optional<std::string_view> item(std::string_view text, std::string_view name) {
    // The closing quote is part of the search, so a name that merely begins another one does not
    // match it.
    const std::string wanted = "<Item name=\"" + std::string(name) + "\"";
    const auto start = text.find(wanted);
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = text.find('>', start);
    if (end == std::string_view::npos) return std::nullopt;
    // The search is confined to this element; otherwise an item without a value would take that of
    // a later one.
    return attr(text.substr(start, end - start), "value");
}

std::optional<Sony> parse_nrt(std::string_view xml, const std::string& origin) {
    if (xml.find(nrt_start) == std::string_view::npos) return std::nullopt;
    Sony sony;
    sony.gamma = text_of(item(xml, "CaptureGammaEquation"));
    sony.primaries = text_of(item(xml, "CaptureColorPrimaries"));
    sony.coding_equations = text_of(item(xml, "CodingEquations"));
    if (const auto mode = first_tag(xml, "<RecordingMode")) {
        sony.rec_type = text_of(attr(*mode, "type"));
        // Stays empty when the attribute is absent, so "not stated" can be told from false. Any
        // text other than "true" counts as false.
        if (const auto cache = attr(*mode, "cacheRec")) sony.cache_rec = *cache == "true";
    }
    if (const auto device = first_tag(xml, "<Device")) {
        sony.manufacturer = text_of(attr(*device, "manufacturer"));
        sony.model_name = text_of(attr(*device, "modelName"));
    }
    // A missing attribute compares unequal to "true" and so gives false.
    if (const auto table = first_tag(xml, "<LtcChangeTable")) sony.half_step = attr(*table, "halfStep") == "true";
    // Each step goes on after the ">" that ended the element just looked at, so text of many
    // "<LtcChange" and one ">" is walked once, not once per occurrence.
    for (std::size_t from = 0;;) {
        // This also finds "<LtcChangeTable", which is passed over like any element whose
        // frameCount is not "0".
        const auto start = xml.find("<LtcChange", from);
        if (start == std::string_view::npos) break;
        const auto end = xml.find('>', start);
        if (end == std::string_view::npos) break;
        const std::string_view element = xml.substr(start, end - start);
        if (attr(element, "frameCount") == "0") {
            const auto value = attr(element, "value");
            // Only the first entry for frame 0 counts: if its value is missing or is no 32-bit
            // hexadecimal number, `ltc` stays empty and no later entry is tried.
            if (value) sony.ltc = hex32(*value);
            break;
        }
        from = end + 1;
    }
    // A manufacturer, a recording type or a timecode alone is not enough for a result.
    if (!sony.gamma && !sony.primaries && !sony.model_name) return std::nullopt;
    sony.origin = origin;
    return sony;
}

Rtmd parse_rtmd(boxes::Bytes sample) {
    Rtmd r;
    const std::uint64_t n = sample.size();
    const std::uint8_t* b = sample.data();
    if (n < 4) return r;
    // The sample's first two bytes, big-endian, give the offset at which the records begin.
    std::uint64_t p = boxes::be16(b);
    // Guarantees that the tag and length can be read. Each branch moves on by at least 4 bytes, so
    // the walk ends.
    while (p + 4 < n) {
        const std::uint16_t tag = boxes::be16(b + p);
        if (tag == 0) break;
        if (b[p] == 0x06 && b[p + 1] == 0x0E) {
            // The loop's condition covers 4 bytes only, so the 16 skipped here need a check of
            // their own.
            if (p + 16 > n) break;
            p += 16;
        } else if (b[p] == 0x83 && b[p + 1] == 0x00) {
            // Steps over these four bytes alone, so the records behind them are visited rather
            // than skipped as a block.
            p += 4;
        } else {
            const std::uint64_t length = boxes::be16(b + p + 2);
            // A record reaching past the sample ends the walk; the values found before it are
            // kept.
            if (p + 4 + length > n) break;
            apply(r, tag, b + p + 4, length);
            p += 4 + length;
        }
    }
    return r;
}

// Tries the top-level "meta" boxes first and the movie box second. Each failure returns or carries
// on with what was found so far, so either member may be empty.
Embedded read_embedded(int fd) {
    Embedded found;
    const auto size = boxes::regular_size(fd);
    if (!size) return found;
    for (std::uint64_t from = 0;;) {
        const auto meta = boxes::find_top(fd, *size, "meta", from);
        if (!meta) break;
        const std::uint64_t payload = meta->size - meta->header;
        // An oversized box is not read, but the search goes on behind it.
        if (payload <= boxes::meta_limit) {
            const auto bytes = boxes::read_at(fd, *size, meta->offset + meta->header, payload);
            // A failed read ends only this search; the movie box is still looked at.
            if (!bytes) break;
            if (const auto xml = embedded_xml(*bytes)) {
                found.nrt = parse_nrt(*xml, "embedded");
                // The first box with an NRT document ends the search even if parse_nrt got nothing
                // from it. In that case the movie box may still supply the values.
                break;
            }
        }
        // A box reaching past the end of the file is the last one.
        if (meta->size > *size - meta->offset) break;
        // The check above keeps this sum within the file's size, so it cannot wrap round.
        from = meta->offset + meta->size;
    }
    const auto movie = boxes::read_movie(fd, *size);
    if (!movie) return found;
    if (!found.nrt)
        if (const auto xml = embedded_xml(*movie)) found.nrt = parse_nrt(*xml, "embedded");
    found.rtmd = boxes::first_sample(*movie, "rtmd", fd, *size);
    return found;
}

std::optional<Sony> read(const std::string& path) {
    Embedded found;
    const std::string name = tallyport::lastPathComponent(path);
    const auto dot = name.rfind('.');
    // Lowercased so that "C0001.MP4" qualifies as well; a name whose only dot comes first has no
    // extension.
    const std::string extension = dot == std::string::npos || dot == 0 ? "" : lowered(name.substr(dot + 1));
    if (extension == "mp4" || extension == "mov" || extension == "m4v") {
        if (const auto file = boxes::open_regular(path.c_str())) found = read_embedded(file->fd.get());
    }
    // Reached for every extension, so a clip in another container can still get values from the
    // XML beside it.
    if (!found.nrt)
        if (const auto xml = side_xml(path)) found.nrt = parse_nrt(*xml, "sidecar");
    // Without XML there is no result, even when an "rtmd" sample was found.
    if (!found.nrt) return std::nullopt;
    // Assigns the Rtmd base part alone, so the XML members survive. parse_nrt sets none of the
    // base members, so nothing is lost.
    if (found.rtmd) static_cast<Rtmd&>(*found.nrt) = parse_rtmd(*found.rtmd);
    return found.nrt;
}

// The lowest byte holds the hours and the highest the frames, each as two decimal digits of 4
// bits. The value 0x10304512 reads 12:45:30:10, or 12:45:30:20 with half_step. The masks on the
// tens keep flag bits out of the number.
std::optional<std::string> ltc_text(const Sony& sony) {
    if (!sony.ltc) return std::nullopt;
    const std::uint32_t v = *sony.ltc;
    const unsigned b0 = v & 0xFF, b1 = (v >> 8) & 0xFF, b2 = (v >> 16) & 0xFF, b3 = v >> 24;
    const unsigned hours = (b0 & 0x0F) + 10 * ((b0 >> 4) & 0x3);
    const unsigned minutes = (b1 & 0x0F) + 10 * ((b1 >> 4) & 0x7);
    const unsigned seconds = (b2 & 0x0F) + 10 * ((b2 >> 4) & 0x7);
    unsigned frames = (b3 & 0x0F) + 10 * ((b3 >> 4) & 0x3);
    if (sony.half_step) frames *= 2;
    char text[32];
    // Bit 6 of the frames byte marks drop-frame timecode, by custom written with ";" before the
    // frames. Each number stays below 100, so the text always fits.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", hours, minutes, seconds, (b3 & 0x40) ? ';' : ':', frames);
    return text;
}

// Case does not matter, and both S-Log3 words name the same curve. An unknown word gives nothing
// rather than being passed through.
std::optional<std::string> curve_name(std::string_view word) {
    const std::string w = lowered(word);
    if (w == "s-log2") return "S-Log2";
    if (w == "s-log3" || w == "s-log3-cine") return "S-Log3";
    return std::nullopt;
}

// The camera's word has a hyphen before "cine" where the name returned has a dot.
std::optional<std::string> gamut_name(std::string_view word) {
    const std::string w = lowered(word);
    if (w == "s-gamut") return "S-Gamut";
    if (w == "s-gamut3") return "S-Gamut3";
    if (w == "s-gamut3-cine") return "S-Gamut3.Cine";
    return std::nullopt;
}

// Takes a gamma word, not a gamut word. "s-log2" gives nothing here although curve_name knows it,
// so no gamut is inferred from it.
std::optional<std::string> gamma_implied_gamut(std::string_view word) {
    const std::string w = lowered(word);
    if (w == "s-log3") return "S-Gamut3";
    if (w == "s-log3-cine") return "S-Gamut3.Cine";
    return std::nullopt;
}

}  // namespace kivo::sony
