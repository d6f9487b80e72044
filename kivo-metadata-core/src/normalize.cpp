/*
 * Turns the tags of one clip into normalised fields, each with a display text, a status and the
 * sources behind it. In field(), Idx::find looks up each candidate key, a formatter turns the tag
 * into text or refuses it, and a comparator weighs every later source against the first usable
 * one. Formatters and comparators read tags through num() and printed(), so trimming and number
 * rules are the same on both paths. The remaining builders fill a Field directly for values that
 * came from a rule, a decoder or a track label. Nothing is kept between calls, and tag pointers
 * stay valid only while the caller's list does.
 */
#include "kivo-metadata-core/src/normalize.h"

#include "Tallyport/core/UTF8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kivo::normalize {

namespace {

using model::Field;
using model::Kind;
using model::RawTag;
using model::SourceRef;
using model::Status;

// ICU's U8_NEXT and U8_PREV report a malformed sequence as a negative code point; the sign test
// turns that into "not white space", which ends a trim.
bool white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Trimmed by the White_Space property, line breaks included. A byte that is not UTF-8 is not
// white space, so it stops the trim.
std::string_view trimmed(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!white_space(c)) break;
        begin = next;
    }
    // The backward walk is bounded by begin, so a text of white space alone ends with begin equal
    // to end and yields an empty view.
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (!white_space(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string lower(std::string_view text) { return tallyport::unicode::lowercased(text); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "-?digits[.digits]" with at least one digit, either side of the point.
bool decimal_number(std::string_view run) {
    // A minus counts only in first place: "-.5" and "5." pass, while "-", "1.2.3" and a date such
    // as "2024-01-02" are refused.
    std::size_t i = run.starts_with('-') ? 1 : 0;
    bool digit = false;
    bool point = false;
    for (; i < run.size(); ++i) {
        if (run[i] >= '0' && run[i] <= '9')
            digit = true;
        else if (run[i] == '.' && !point)
            point = true;
        else
            return false;
    }
    return digit;
}

std::optional<double> parse_decimal(std::string_view run) {
    if (!decimal_number(run)) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
    // The whole run has to be consumed, so a number is never taken from just the front of it.
    if (end != run.data() + run.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Too small for a double reads as zero; too large is not a number the fields can show.
        const std::string_view whole = run.substr(0, run.find('.'));
        // A non-zero digit before the point means a magnitude of at least 1, so the range error
        // can only be an overflow. With "0.000…1" or "-.000…1" the whole part holds no such digit,
        // and the value is a zero that keeps its sign.
        if (whole.find_first_of("123456789") != std::string_view::npos) return std::nullopt;
        return run.starts_with('-') ? -0.0 : 0.0;
    }
    if (error != std::errc() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A whole number written from the truncated double: no integer type holds every finite one.
std::string whole_text(double x) { return fixed(std::trunc(x), 0); }

// Zero and negative numbers count as no value here, so the formatters built on this refuse the tag
// and field() moves on to the next candidate.
std::optional<double> positive_num(const RawTag& tag) {
    const auto x = num(tag);
    if (x && *x > 0) return x;
    return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return trimmed(text); }

// The key is split at its first colon, and a key without one finds nothing. "Track*:Name" matches
// the groups "Track1" and "Track2" as well as plain "Track". The first match wins whatever its
// value, and the pointer leads into the caller's list.
const RawTag* Idx::find(std::string_view key) const {
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) return nullptr;
    std::string_view pattern = key.substr(0, colon);
    const std::string_view name = key.substr(colon + 1);
    const bool wildcard = pattern.ends_with('*');
    if (wildcard) pattern.remove_suffix(1);
    for (const auto& tag : tags_) {
        if (tag.name != name) continue;
        if (wildcard ? std::string_view(tag.group).starts_with(pattern) : tag.group == pattern) return &tag;
    }
    return nullptr;
}

std::optional<double> num(const RawTag& tag) {
    if (tag.raw.is_number()) {
        const double x = tag.raw.get<double>();
        if (!std::isfinite(x)) return std::nullopt;
        return x;
    }
    if (!tag.raw.is_string()) return std::nullopt;
    // The text is trimmed first because the run must start at its first byte: " 5600 K" gives
    // 5600, while "f/2.8" gives an empty run and so nothing.
    const std::string_view text = trimmed(tag.raw.get_ref<const std::string&>());
    std::size_t run = 0;
    while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') || text[run] == '.' || text[run] == '-'))
        ++run;
    return parse_decimal(text.substr(0, run));
}

std::string printed(const RawTag& tag) {
    // A printed text wins even when trimming leaves it empty; the raw value is not tried then, and
    // useless() rejects the empty result.
    if (tag.printed) return std::string(trimmed(*tag.printed));
    if (tag.raw.is_string()) return std::string(trimmed(tag.raw.get_ref<const std::string&>()));
    return std::string(trimmed(model::compact_text(tag.raw)));
}

// Lengths are bytes of the lower-cased text, and the exact comparisons expect it trimmed already.
// Both prefixes in the lambda are seven bytes long, so they are tested from 7 upwards. Texts of 1,
// 2, 4 or 6 bytes are always kept, "0" and "none" among them.
bool useless(std::string_view text) {
    if (text.empty()) return true;
    const std::string l = lower(text);
    const std::size_t n = l.size();
    const auto unknown = [&l] { return l.starts_with("unknown") || l.starts_with("(binary"); };
    if (n == 3) return l == "n/a";
    if (n == 5) return l == "undef";
    if (n >= 10) return l.starts_with("0000:00:00") || unknown();
    if (n >= 7 && n <= 9) return unknown() || (n == 7 && l == "0 0 0 0");
    return false;
}

// Drops punctuation, spaces and malformed bytes so that spellings can be compared: "S-Gamut3.Cine"
// becomes "sgamut3cine".
std::string norm(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::string kept;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) continue;
        const auto category = u_charType(c);
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
            category == U_LETTER_NUMBER || category == U_OTHER_NUMBER)
            kept.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return lower(kept);
}

std::string fixed(double x, int places) {
    // 1e300 has 301 digits before its point: the buffer is sized by what snprintf says it needs.
    const int needed = std::snprintf(nullptr, 0, "%.*f", places, x);
    if (needed <= 0) return "";
    // One byte more than the text needs, for the terminator snprintf writes; the resize below cuts
    // it off again.
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", places, x);
    text.resize(static_cast<std::size_t>(needed));
    return text;
}

std::string trim_num(double x, int places) {
    std::string text = fixed(x, places);
    // Without a point the zeros belong to the number: stripping them would turn "100" into "1".
    // With one, 25 at three places goes from "25.000" to "25".
    if (text.find('.') == std::string::npos) return text;
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
    return text;
}

bool wb_class(const RawTag& tag) { return lower(printed(tag)).starts_with("auto"); }

std::optional<std::string> fmt_text(const RawTag& tag) {
    std::string text = printed(tag);
    if (useless(text)) return std::nullopt;
    return text;
}

std::optional<std::string> fmt_iso(const RawTag& tag) {
    const auto x = positive_num(tag);
    if (!x) return std::nullopt;
    return "ISO " + whole_text(*x);
}

std::optional<std::string> fmt_fnum(const RawTag& tag) {
    const auto x = positive_num(tag);
    if (!x) return std::nullopt;
    return "f/" + trim_num(*x, 1);
}

std::optional<std::string> fmt_focal(const RawTag& tag) {
    const auto x = positive_num(tag);
    if (!x) return std::nullopt;
    return trim_num(*x, 1) + " mm";
}

std::optional<std::string> fmt_shut(const RawTag& tag) {
    const auto x = positive_num(tag);
    if (!x) return std::nullopt;
    return fmt_shutter(*x);
}

// Both bounds are exclusive, so 500 and 100000 are refused. The fraction is cut, not rounded:
// 5600.9 gives "5600 K".
std::optional<std::string> fmt_kelvin(const RawTag& tag) {
    const auto x = num(tag);
    if (!x || !(*x > 500 && *x < 100000)) return std::nullopt;
    return whole_text(*x) + " K";
}

std::optional<std::string> fmt_wbmode(const RawTag& tag) {
    std::string text = printed(tag);
    if (useless(text)) return std::nullopt;
    const std::string l = lower(text);
    // Tested before "auto", so a text that has both, such as "Auto (Color Temperature)", reads as
    // "Kelvin". Texts that match neither test keep their own spelling.
    if (contains(l, "kelvin") || contains(l, "temperature")) return "Kelvin";
    if (l.starts_with("auto")) return "Auto";
    return text;
}

std::optional<std::string> fmt_fps(const RawTag& tag) {
    const auto x = positive_num(tag);
    if (!x) return std::nullopt;
    return trim_num(*x, 3) + " fps";
}

std::optional<std::string> fmt_shutter(double seconds) {
    if (std::isnan(seconds)) return std::nullopt;
    // An empty text, not a missing one; fmt_shut never gets here because positive_num has already
    // refused such times.
    if (!(seconds > 0)) return "";
    if (seconds < 0.5) {
        // Rounding absorbs inexact times: 0.016667 has the reciprocal 59.9988 and becomes "1/60
        // s". From 0.5 upwards the time is written as seconds, so 0.5 gives "0.5 s".
        const double reciprocal = std::round(1.0 / seconds);
        if (!std::isfinite(reciprocal)) return std::nullopt;
        return "1/" + fixed(reciprocal, 0) + " s";
    }
    if (!std::isfinite(seconds)) return std::nullopt;
    return trim_num(seconds, 2) + " s";
}

// Containment either way counts as agreement, so "S-Log3" agrees with "S-Log3 / S-Gamut3.Cine". A
// text without letters or digits normalises to empty, which every text contains.
Agreement same_text(const RawTag& primary, const RawTag& other) {
    const std::string a = norm(printed(primary));
    const std::string b = norm(printed(other));
    return contains(a, b) || contains(b, a) ? agree : differ;
}

Agreement same_num(const RawTag& primary, const RawTag& other) {
    const auto a = num(primary);
    const auto b = num(other);
    if (!a || !b) return differ;
    // The difference is taken relative to the larger magnitude, so the order of the two does not
    // matter. 23.976 against 24 gives 0.001, which is close; 800 against 1000 gives 0.2, which
    // differs. Two zeros return early, since 0/0 would compare as neither.
    const double m = std::max(std::fabs(*a), std::fabs(*b));
    if (m == 0) return agree;
    const double ratio = std::fabs(*a - *b) / m;
    if (ratio < 0.000001) return agree;
    return ratio <= 0.1 ? close : differ;
}

// Only automatic against not automatic is compared: "Daylight" and "Cloudy" agree.
Agreement same_wb(const RawTag& primary, const RawTag& other) {
    return wb_class(primary) == wb_class(other) ? agree : differ;
}

// For fields whose further sources should be listed without ever raising a difference.
Agreement same_any(const RawTag&, const RawTag&) { return agree; }

Field field(const Idx& index, std::string_view id, std::string_view section, std::span<const Candidate> candidates,
            Formatter formatter, Comparator comparator) {
    struct Record {
        std::string value;
        const RawTag* tag;
        Kind kind;
    };
    std::vector<Record> records;
    for (const auto& candidate : candidates) {
        const RawTag* tag = index.find(candidate.key);
        if (!tag) continue;
        // A tag the formatter refuses disappears altogether: it becomes neither the value nor an
        // alternate.
        if (auto value = formatter(*tag)) records.push_back({std::move(*value), tag, candidate.kind});
    }
    if (records.empty()) return unavailable(id, section, std::nullopt);

    Field f;
    f.id = id;
    f.section = section;
    f.value = records.front().value;
    f.status = Status::found;
    f.primary = sref(*records.front().tag, records.front().kind);
    for (std::size_t i = 1; i < records.size(); ++i) {
        const Record& r = records[i];
        // Later sources are compared with the first record only, not with each other. A difference
        // is final: it overwrites an earlier "close_values", and a later close source finds the
        // note already set and leaves it.
        switch (comparator(*records.front().tag, *r.tag)) {
            case differ:
                f.status = Status::sources_differ;
                f.note = "differs";
                break;
            case close:
                // Close numbers that print alike get no note: 2.8 and 2.84 both show as "f/2.8".
                if (r.value != *f.value && !f.note) f.note = "close_values";
                break;
            case agree: break;
        }
        f.alternates.push_back(sref(*r.tag, r.kind));
    }
    return f;
}

// demote_maker_hint recognises exiftool sources by this exact source name, so the two must change
// together.
SourceRef sref(const RawTag& tag, Kind kind) {
    return SourceRef{"exiftool", tag.group, tag.name, tag.raw, tag.printed, kind};
}

Field unavailable(std::string_view id, std::string_view section, std::optional<std::string> note) {
    Field f;
    f.id = id;
    f.section = section;
    f.status = Status::unavailable;
    f.note = std::move(note);
    return f;
}

Field declared(std::string_view id, std::string_view section, std::string value, const RawTag& tag,
               std::optional<std::string> note) {
    Field f;
    f.id = id;
    f.section = section;
    f.value = std::move(value);
    f.status = Status::found;
    f.primary = sref(tag, Kind::declared);
    f.note = std::move(note);
    return f;
}

// The rule takes the place of a tag in the primary source, and the tag it was derived from stays
// visible as the alternate.
Field computed(std::string value, std::string_view rule, const RawTag& tag) {
    Field f;
    f.id = "gamut";
    f.section = "color";
    f.value = std::move(value);
    f.status = Status::computed;
    f.primary = SourceRef{"kivo-rule", "pair", std::string(rule), tag.raw, tag.printed, Kind::computed};
    f.alternates.push_back(sref(tag, Kind::declared));
    f.note = "pair_rule";
    return f;
}

Field dec(std::string_view id, std::string_view section, std::string value, std::string_view tag_name,
          nlohmann::json raw, std::string_view origin) {
    Field f;
    f.id = id;
    f.section = section;
    f.status = Status::found;
    // The source takes its own copy of value as the printed text, so this must come before value
    // is moved into the field below.
    f.primary = SourceRef{"kivo-sony", origin == "sidecar" ? "Sony NRT sidecar" : "Sony NRT", std::string(tag_name),
                          std::move(raw), value, Kind::decoded};
    f.value = std::move(value);
    return f;
}

Field container_field(const Idx& index, std::string_view id, std::string_view name) {
    // Only the first track tag with this name is considered; if its text is a placeholder, the
    // field is unavailable.
    const RawTag* tag = index.find("Track*:" + std::string(name));
    if (tag) {
        std::string text = printed(*tag);
        if (!useless(text)) {
            Field f = declared(id, "color", std::move(text), *tag, "container_label");
            // declared() always sets a primary, so the dereference holds; its kind is changed here
            // to show that the label comes from the container.
            f.primary->kind = Kind::container;
            return f;
        }
    }
    return unavailable(id, "color", std::nullopt);
}

Field demote_maker_hint(Field field) {
    if (!field.primary) return field;
    const SourceRef& p = *field.primary;
    if (p.source != "exiftool" || p.group != "Canon" || (p.tag != "CanonLogVersion" && p.tag != "ColorSpace2"))
        return field;
    Field hint = unavailable(field.id, field.section, "maker_hint");
    // The former primary goes behind the alternates already there. p refers into field.primary, so
    // it must not be read after the move below.
    hint.alternates = std::move(field.alternates);
    hint.alternates.push_back(std::move(*field.primary));
    return hint;
}

}  // namespace kivo::normalize
