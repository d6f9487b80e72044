// The ordered field table of one clip, its colour fields and what the Sony reader fills in.
#include "kivo-metadata-core/src/normalize.h"

#include "Tallyport/core/UTF8.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace kivo::normalize {

namespace {

using model::Field;
using model::Kind;
using model::RawTag;
using model::SourceRef;
using model::Status;

constexpr Kind container = Kind::container;
// Named apart from the function computed, which this file also calls.
constexpr Kind computed_kind = Kind::computed;

std::string lower(std::string_view text) { return tallyport::unicode::lowercased(text); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A tag's printed text when the tag is there and its text is no placeholder.
std::optional<std::string> usable_text(const Idx& index, std::string_view key, const RawTag** tag) {
    *tag = index.find(key);
    // The caller's pointer is set even when no text comes back, so it is to be used only after a
    // result has been checked.
    if (!*tag) return std::nullopt;
    std::string text = printed(**tag);
    if (useless(text)) return std::nullopt;
    return text;
}

// An empty slot means that no source spoke; build_fields turns it into an unavailable field, so
// the three fields are present for every clip.
struct ColourSlots {
    std::optional<Field> picture_profile;
    std::optional<Field> curve;
    std::optional<Field> gamut;
};

// Later sources override earlier ones; the own readers come last among the real sources.
ColourSlots colour_fields(const Idx& index, const std::optional<cndm::CanonColour>& canon,
                          const std::optional<sony::Sony>& sony) {
    // The slots are filled by plain assignment in the order of the blocks below, so moving a block
    // changes which source wins. All of them share one tag pointer, which each lookup sets anew; a
    // field must be built from it before the next lookup.
    ColourSlots slots;
    const RawTag* tag = nullptr;

    if (const auto style = usable_text(index, "Panasonic:PhotoStyle", &tag)) {
        slots.picture_profile = declared("picture_profile", "color", *style, *tag, std::nullopt);
        // The style itself names the curve, but the gamut is only inferred from it, hence computed
        // with the inference spelled out. A later source that states a gamut replaces it.
        if (contains(lower(*style), "v-log")) {
            slots.curve = declared("curve", "color", "V-Log", *tag, std::nullopt);
            slots.gamut = computed("V-Gamut", "V-Log->V-Gamut", *tag);
        }
    }

    if ((tag = index.find("Canon:CanonLogVersion"))) {
        const std::string l = lower(printed(*tag));
        std::optional<std::string> name;
        // "clog" must be the whole text, so that a longer word beginning with it is not taken for
        // Canon Log. A version that matches no branch leaves name empty and the curve as it was.
        if (contains(l, "v1") || l == "clog")
            name = "Canon Log";
        else if (contains(l, "v2"))
            name = "Canon Log 2";
        else if (contains(l, "v3"))
            name = "Canon Log 3";
        if (name) slots.curve = declared("curve", "color", *name, *tag, std::nullopt);
    }

    if ((tag = index.find("Canon:ColorSpace2"))) {
        const std::string text = printed(*tag);
        // Any text containing "cinemagamut", in whatever case, gets one common name; other usable
        // text is shown as printed, and a placeholder leaves the slot alone.
        if (contains(lower(text), "cinemagamut"))
            slots.gamut = declared("gamut", "color", "Cinema Gamut", *tag, std::nullopt);
        else if (!useless(text))
            slots.gamut = declared("gamut", "color", text, *tag, std::nullopt);
    }

    // The one source here that yields to an earlier one: it is read only while the picture profile
    // is still empty.
    if (!slots.picture_profile) {
        if (const auto style = usable_text(index, "Canon:PictureStyle", &tag))
            slots.picture_profile = declared("picture_profile", "color", "Picture Style: " + *style, *tag, std::nullopt);
    }

    // Overrides a profile set above. As with V-Log, "n-log" in the name gives a declared curve and
    // an inferred gamut.
    if (const auto control = usable_text(index, "Nikon:PictureControlName", &tag)) {
        slots.picture_profile = declared("picture_profile", "color", *control, *tag, std::nullopt);
        if (contains(lower(*control), "n-log")) {
            slots.curve = declared("curve", "color", "N-Log", *tag, std::nullopt);
            slots.gamut = computed("Rec.2020", "N-Log->Rec.2020", *tag);
        }
    }

    // These replace a curve or gamut from the maker tags, and their note marks them as viewing
    // metadata.
    if (const auto gamma = usable_text(index, "Keys:ViewingGamma", &tag))
        slots.curve = declared("curve", "color", *gamma, *tag, "viewing_metadata");
    if (const auto gamut = usable_text(index, "Keys:ViewingGamut", &tag))
        slots.gamut = declared("gamut", "color", *gamut, *tag, "viewing_metadata");

    // The earlier field is handed over and comes back, becomes an alternate or is dropped, as
    // cndm_field decides. The 0 from value_or is never looked up, because a missing code returns
    // the earlier field first.
    if (canon) {
        slots.curve = cndm_field("curve", canon->curve.has_value(), canon->curve.value_or(0), cndm::curve_name,
                                 std::move(slots.curve));
        slots.gamut = cndm_field("gamut", canon->gamut.has_value(), canon->gamut.value_or(0), cndm::gamut_name,
                                 std::move(slots.gamut));
    }

    // Comes after the Canon reader, so a Sony word replaces whatever the slot held; without a word
    // the slot is handed back unchanged.
    if (sony) {
        slots.curve = sony_field("curve", sony->gamma, sony::curve_name, "CaptureGammaEquation", sony->origin,
                                 std::nullopt, std::move(slots.curve));
        // Gives sony_field a second opinion on the gamut. It is used only when the clip also
        // states its primaries, so a gamma alone does not fill the gamut.
        std::optional<std::string> implied;
        if (sony->gamma) implied = sony::gamma_implied_gamut(*sony->gamma);
        slots.gamut = sony_field("gamut", sony->primaries, sony::gamut_name, "CaptureColorPrimaries", sony->origin,
                                 implied, std::move(slots.gamut));
    }

    // Done once, after all the overriding, so that it sees the field that won and not one that
    // would have been replaced.
    if (slots.curve) slots.curve = demote_maker_hint(std::move(*slots.curve));
    if (slots.gamut) slots.gamut = demote_maker_hint(std::move(*slots.gamut));

    // Reached only when no source gave a curve field at all. The tag is kept as an alternate of an
    // unavailable curve, so its reading can still be seen although no name is claimed for it.
    if (!slots.curve && (tag = index.find("Track*:CaptureGammaEquation"))) {
        slots.curve = unavailable("curve", "color", "ul_unmapped");
        slots.curve->alternates.push_back(sref(*tag, container));
    }
    return slots;
}

// exiftool prints the start timecode of an MXF clip as H:MM:SS, without its frames; its raw value
// is the start frame divided by the track's edit rate. Where the tag's group also says how many
// frames make a timecode second, the frames are counted back and the timecode is whole.
std::optional<std::string> whole_timecode(const Idx& index, const RawTag& tag) {
    // Each empty return here makes timecode_field fall back to the printed text.
    if (!tag.raw.is_number()) return std::nullopt;
    // Looked up in the tag's own group, so that the timebase of another track is not paired with
    // this start time.
    const RawTag* timebase = index.find(tag.group + ":RoundedTimecodeTimebase");
    const auto fps = timebase ? num(*timebase) : std::nullopt;
    // Only whole rates from 1 to 255 pass, which makes the cast to unsigned below exact. NaN is
    // unequal to its own floor and is turned away by the last test.
    if (!fps || *fps < 1 || *fps > 255 || *fps != std::floor(*fps)) return std::nullopt;
    bool drop_frame = false;
    // The flag counts as set when it is a JSON true or reads as the number 1; when the tag is
    // missing the timecode is taken as non-drop.
    if (const RawTag* drop = index.find(tag.group + ":DropFrame"))
        drop_frame = (drop->raw.is_boolean() && drop->raw.get<bool>()) || num(*drop) == 1.0;
    // The edit rate is the one exiftool divided by (30000/1001 for a drop-frame track of 30).
    double rate = drop_frame ? *fps * 1000.0 / 1001.0 : *fps;
    // A positive edit rate from the file replaces the one assumed from the timebase; zero, a
    // negative or an unreadable one leaves the assumption in place.
    if (const RawTag* edit = index.find(tag.group + ":EditRate")) {
        if (const auto edit_rate = num(*edit); edit_rate && *edit_rate > 0) rate = *edit_rate;
    }
    // Rounding undoes the loss in the division. At 25 fps a raw 36000.4 gives 900010, which is
    // frame 10 of second 36000. At 30 drop-frame a raw 3599.9964 times 30000/1001 gives 107892.
    const double frames = std::round(tag.raw.get<double>() * rate);
    // Casting a value that is not finite or does not fit the integer would be undefined, so the
    // range is checked before the cast.
    if (!std::isfinite(frames) || frames < 0 || frames > 2147483647.0) return std::nullopt;
    return tmcd::counter_to_tc(static_cast<std::int64_t>(frames), static_cast<unsigned>(*fps), drop_frame);
}

// Prefers the decoded start timecode and keeps exiftool's tag beside it as an alternate; the tag
// supplies the value only when nothing was decoded. With neither, the unavailable field is
// returned as it began.
Field timecode_field(const Idx& index, const std::optional<tmcd::StartTimecode>& timecode) {
    Field f = unavailable("timecode", "file", std::nullopt);
    if (timecode) {
        f.value = timecode->text;
        f.status = Status::found;
        std::string rate = std::to_string(timecode->fps) + " fps";
        if (timecode->drop_frame) rate += " DF";
        // The frame counter is kept as the raw value, with the rate as its text, so that the
        // timecode can be checked against both.
        f.primary = SourceRef{"kivo-tmcd", "QuickTime", "tmcd", timecode->counter, std::move(rate), Kind::decoded};
    }
    const RawTag* tag = nullptr;
    if (auto text = usable_text(index, "*:StartTimecode", &tag)) {
        if (f.value) {
            f.alternates.push_back(sref(*tag, container));
        } else {
            // Replaces the whole field. The frames are counted back where the group allows it,
            // otherwise the printed text is used.
            f = declared("timecode", "file", whole_timecode(index, *tag).value_or(std::move(*text)), *tag, std::nullopt);
            // Set by hand so that the tag has the same kind here as when it is an alternate above.
            f.primary->kind = container;
        }
    }
    return f;
}

// Makes one text for all audio tracks in a single pass over the tags: channels are added up, while
// the sample rate and bit depth are those of the first tag that has them. Tracks that differ in
// rate or depth are therefore shown with the first one's figures.
Field audio_field(const Idx& index) {
    const RawTag* first_rate = nullptr;
    const RawTag* first_bits = nullptr;
    std::size_t rates = 0;
    double channel_sum = 0;
    for (const auto& tag : index.tags()) {
        if (tag.name == "AudioSampleRate") {
            if (!first_rate) first_rate = &tag;
            ++rates;
        } else if (tag.name == "AudioChannels") {
            if (const auto x = num(tag)) channel_sum += *x;
        } else if (tag.name == "AudioBitsPerSample" && !first_bits) {
            first_bits = &tag;
        }
    }
    // The sample rate is what proves a sound track here; channels or bits without it give no
    // field.
    if (!first_rate) return unavailable("audio", "file", std::nullopt);
    // Channel counts that add up beyond any double make no count at all.
    if (!std::isfinite(channel_sum)) return unavailable("audio", "file", std::nullopt);

    // Without a usable channel count, the number of sample rate tags stands in for it. Two tracks
    // of 2 channels give "4 ch"; two tracks with no AudioChannels give "2 ch".
    std::string value = channel_sum > 0 ? fixed(std::trunc(channel_sum), 0) : std::to_string(rates);
    // The rate is shown in thousands, so 48000 becomes 48. A first rate that cannot be read as a
    // number counts as 0 and is not replaced by a later one.
    value += " ch \u00B7 " + trim_num(num(*first_rate).value_or(0) / 1000, 1) + " kHz";
    if (first_bits) {
        if (const auto bits = num(*first_bits)) value += " \u00B7 " + fixed(std::trunc(*bits), 0) + "-bit";
    }
    Field f;
    f.id = "audio";
    f.section = "file";
    f.value = std::move(value);
    f.status = Status::found;
    f.primary = sref(*first_rate, container);
    return f;
}

// Divides by 1048576, so 5242880 bytes count as 5. The field has a value whatever the clip holds,
// and its note carries the file extension in lower case.
Field file_size_field(unsigned long long size, std::string_view extension) {
    Field f;
    f.id = "file_size";
    f.section = "file";
    f.value = trim_num(static_cast<double>(size) / 1048576.0, 1) + " MB";
    f.status = Status::computed;
    f.note = lower(extension);
    return f;
}

// A code without a name, such as 3, gives none; the caller still keeps the number itself in its
// source entry.
std::optional<std::string> wb_code_name(std::uint8_t code) {
    switch (code) {
        case 1: return "Incandescent";
        case 2: return "Fluorescent";
        case 4: return "Daylight";
        case 5: return "Cloudy";
        case 6: return "Custom";
        case 255: return "Preset";
        default: return std::nullopt;
    }
}

// "32768 (50.00 %)": a ring's raw position and its share of the full turn.
std::string ring_text(std::uint16_t v) { return std::to_string(v) + " (" + fixed(v * 100.0 / 65535.0, 2) + " %)"; }

// Returns an optional so that the result can go straight into put.
std::optional<Field> noted(Field f, const char* note) {
    f.note = std::string(note);
    return f;
}

// Offers each value the Sony reader found to the table. put goes through fill_from_sony, so a
// value from the tags is never replaced; ids the table lacks, such as those of section "acq", are
// appended in the order of the calls here. That makes this order the order of output.
void fill_sony(std::vector<Field>& fields, const sony::Sony& s) {
    const std::string& origin = s.origin;
    const auto put = [&fields](std::optional<Field> f) {
        if (f) fill_from_sony(fields, std::move(*f));
    };
    // The reader's numbers are finite; one that were not would have nothing to show.
    const auto finite = [](const std::optional<double>& x) { return x && std::isfinite(*x); };
    // Used for lengths and distances, where zero or less is treated as not given.
    const auto positive = [&finite](const std::optional<double>& x) { return finite(x) && *x > 0; };

    if (s.manufacturer) put(dec("make", "camera", *s.manufacturer, "Device manufacturer", *s.manufacturer, origin));
    if (s.model_name) put(dec("camera_model", "camera", *s.model_name, "Device modelName", *s.model_name, origin));
    if (finite(s.iris)) put(dec("aperture", "exposure", "f/" + trim_num(*s.iris, 1), "rtmd 0x8000", *s.iris, origin));
    // Both parts must be nonzero, which also rules out a division by zero. 1 over 50 is formatted
    // from 0.02, while "1/50" is kept as the raw value. If fmt_shutter gives no text, nothing is
    // entered.
    if (s.exposure_time && s.exposure_time->numerator != 0 && s.exposure_time->denominator != 0) {
        const auto& t = *s.exposure_time;
        if (auto text = fmt_shutter(static_cast<double>(t.numerator) / t.denominator))
            put(dec("shutter", "exposure", std::move(*text), "rtmd 0x8109",
                    std::to_string(t.numerator) + "/" + std::to_string(t.denominator), origin));
    }
    // An ISO of 0 is treated as not given.
    if (s.iso && *s.iso != 0)
        put(dec("iso", "exposure", "ISO " + std::to_string(*s.iso), "rtmd 0x810b", *s.iso, origin));
    if (positive(s.focal_length))
        put(noted(dec("focal_length", "camera", trim_num(*s.focal_length, 1) + " mm", "rtmd 0x8005", *s.focal_length,
                      origin),
                  "first_frame"));
    if (positive(s.focal_length_35mm))
        put(noted(dec("focal_eq", "camera", trim_num(*s.focal_length_35mm, 1) + " mm", "rtmd 0x8004",
                      *s.focal_length_35mm, origin),
                  "first_frame"));
    if (positive(s.focus_distance))
        put(noted(dec("focus_distance", "camera", trim_num(*s.focus_distance, 2) + " m", "rtmd 0x8001",
                      *s.focus_distance, origin),
                  "first_frame"));
    if (s.af_area) put(noted(dec("af_area", "camera", *s.af_area, "rtmd 0x8101", *s.af_area, origin), "first_frame"));
    // Has no value but does have a note. Since fill_from_sony looks only at the field already
    // there, this replaces an empty focus_mode and so explains why it is empty.
    if (s.model_name) put(unavailable("focus_mode", "camera", "sony_no_focusmode"));
    // The same reading as aperture above, entered again with two decimals under its own id, so it
    // is shown even when a tag already supplied the aperture.
    if (finite(s.iris))
        put(noted(dec("iris_number", "acq", fixed(*s.iris, 2), "rtmd 0x8000", *s.iris, origin), "first_frame"));
    if (finite(s.shutter_angle))
        put(noted(dec("shutter_angle", "acq", fixed(*s.shutter_angle, 2) + "\u00B0", "rtmd 0x8108", *s.shutter_angle,
                      origin),
                  "first_frame"));
    if (finite(s.gain_db))
        put(noted(dec("gain_db", "acq", fixed(*s.gain_db, 2) + " dB", "rtmd 0x810a", *s.gain_db, origin),
                  "first_frame"));
    if (s.exposure_index)
        put(noted(dec("exposure_index", "acq", std::to_string(*s.exposure_index), "rtmd 0x8115", *s.exposure_index,
                      origin),
                  "first_frame"));
    if (s.focus_ring)
        put(noted(dec("focus_ring", "acq", ring_text(*s.focus_ring), "rtmd 0x800a", *s.focus_ring, origin),
                  "first_frame"));
    if (s.zoom_ring)
        put(noted(dec("zoom_ring", "acq", ring_text(*s.zoom_ring), "rtmd 0x800b", *s.zoom_ring, origin),
                  "first_frame"));
    // Shown in thousandths of the raw number, so 35600 becomes 35.600 mm; dividing by 1000.0 keeps
    // the fraction. The raw value stays undivided.
    if (s.sensor_width)
        put(noted(dec("sensor_width", "acq", fixed(*s.sensor_width / 1000.0, 3) + " mm", "rtmd 0x8104",
                      *s.sensor_width, origin),
                  "first_frame"));
    if (s.sensor_height)
        put(noted(dec("sensor_height", "acq", fixed(*s.sensor_height / 1000.0, 3) + " mm", "rtmd 0x8105",
                      *s.sensor_height, origin),
                  "first_frame"));
    if (s.extender)
        put(noted(dec("extender", "acq", std::to_string(*s.extender) + " %", "rtmd 0x810c", *s.extender, origin),
                  "first_frame"));
    if (s.rec_type) put(dec("rec_mode", "acq", *s.rec_type, "RecordingMode type", *s.rec_type, origin));
    if (s.cache_rec)
        put(dec("cache_rec", "acq", *s.cache_rec ? "Yes" : "No", "RecordingMode cacheRec", *s.cache_rec, origin));
    // Two known words get their usual spelling and any other is shown as read; the raw value is
    // the word as read in each case.
    if (s.coding_equations) {
        const std::string& c = *s.coding_equations;
        std::string shown = c == "rec2020" ? "Rec.2020" : c == "rec709" ? "Rec.709" : c;
        put(dec("coding_equations", "color", std::move(shown), "CodingEquations", c, origin));
    }
    if (s.ae_mode)
        put(noted(dec("ae_mode", "exposure", *s.ae_mode, "rtmd 0x8100", *s.ae_mode, origin), "first_frame"));
    if (s.wb_mode) {
        Field wb = dec("wb_mode", "color", *s.wb_mode == "Automatic" ? "Auto" : *s.wb_mode, "rtmd 0x810d", *s.wb_mode,
                       origin);
        wb.note = "first_frame";
        // The numeric code is a second reading of the same setting, so it goes in as an alternate
        // and does not change the value shown. Its text stays empty for a code that wb_code_name
        // does not know.
        if (s.wb_code)
            wb.alternates.push_back(SourceRef{"exiftool", "Sony rtmd", "0xe303 WhiteBalance", *s.wb_code,
                                              wb_code_name(*s.wb_code), Kind::decoded});
        // Handed over last, complete with note and alternate, because a white balance already in
        // the table makes fill_from_sony drop the whole field.
        put(std::move(wb));
    }
    // Changes only the note, in place, and only where there is neither a value nor a note. The
    // break ends the search at the first field with the id.
    if (s.manufacturer || s.model_name) {
        for (const auto& [id, note] : {std::pair{"lens", "sony_no_lens"}, std::pair{"wb_temp", "sony_no_kelvin"}}) {
            for (auto& f : fields) {
                if (f.id != id) continue;
                if (!f.value && !f.note) f.note = note;
                break;
            }
        }
    }
    // Takes effect only when timecode_field found neither a decoded timecode nor a tag.
    if (const auto ltc = sony::ltc_text(s))
        put(dec("timecode", "file", *ltc, "LtcChange (frame 0)", s.ltc.value_or(0), origin));
}

// A colour field read by one of our own readers, from that reader alone.
Field found_colour(std::string_view id, const std::string& name, SourceRef source, std::string_view note) {
    Field f;
    f.id = std::string(id);
    f.section = "color";
    f.value = name;
    f.status = Status::found;
    f.primary = std::move(source);
    f.note = std::string(note);
    return f;
}

}  // namespace

// Combines a code from the Canon reader with the field found so far. No code leaves that field as
// it is. A code with a name wins, with the earlier source as an alternate. A code without a name
// gives way to an earlier value, or else yields an unavailable field that still carries the code.
std::optional<Field> cndm_field(std::string_view id, bool present, std::uint8_t code, CodeName lookup,
                                std::optional<Field> earlier) {
    if (!present) return earlier;
    // "code 255" is the longest text a byte can give, so it fits with room to spare; a code of 7
    // is written "code 07".
    char label[16];
    std::snprintf(label, sizeof label, "code %02u", static_cast<unsigned>(code));
    SourceRef canon{"kivo-cndm", "Canon cndm", id == "curve" ? "item 0xe211" : "item 0xe212",
                    static_cast<unsigned>(code), std::string(label), Kind::decoded};
    const auto name = lookup(code);
    if (!name) {
        if (earlier && earlier->value) return earlier;
        Field f = unavailable(id, "color", "cndm_unmapped");
        f.alternates.push_back(std::move(canon));
        return f;
    }
    Field f = found_colour(id, *name, std::move(canon), "cndm_derived");
    // Only the primary source is moved out, so the earlier value can still be compared below.
    // Alternates of the earlier field are not carried over.
    if (earlier && earlier->value && earlier->primary) {
        f.alternates.push_back(std::move(*earlier->primary));
        // Both names go through norm first, so that a difference it evens out does not count as a
        // disagreement. A real one keeps the Canon name as the value but changes the status and
        // replaces the note.
        if (norm(*earlier->value) != norm(*name)) {
            f.status = Status::sources_differ;
            f.note = "differs";
        }
    }
    return f;
}

// Unlike cndm_field, this drops the earlier field as soon as there is a word, even one without a
// name: that gives an unavailable field with the word as its alternate. Only a missing word lets
// the earlier field through.
std::optional<Field> sony_field(std::string_view id, const std::optional<std::string>& text, WordName lookup,
                                std::string_view tag, std::string_view origin,
                                const std::optional<std::string>& implied, std::optional<Field> earlier) {
    if (!text) return earlier;
    SourceRef source{"kivo-sony", origin == "sidecar" ? "Sony NRT sidecar" : "Sony NRT", std::string(tag), *text, *text,
                     Kind::decoded};
    const auto name = lookup(*text);
    if (!name) {
        Field f = unavailable(id, "color", "sony_unmapped");
        f.alternates.push_back(std::move(source));
        return f;
    }
    Field f = found_colour(id, *name, std::move(source), "sony_nrt");
    // Compares what the clip states with what its gamma implies. The stated gamut stays the value;
    // the implied one is added as an alternate and the status tells that they disagree. Equal
    // names add nothing.
    if (id == "gamut" && implied && *implied != *name) {
        f.status = Status::sources_differ;
        f.note = "differs";
        f.alternates.push_back(SourceRef{"kivo-sony", "Sony NRT", "CaptureGammaEquation (implied gamut)", *implied,
                                         *implied, Kind::decoded});
    }
    return f;
}

// Keeps one field per id: the first match decides, and it is replaced whole, note and alternates
// included, only when it has no value. An id not yet in the list is added at the end.
void fill_from_sony(std::vector<Field>& fields, Field sony_field) {
    for (auto& f : fields) {
        if (f.id != sony_field.id) continue;
        if (!f.value) f = std::move(sony_field);
        return;
    }
    fields.push_back(std::move(sony_field));
}

// The order of the pushes is the order of the output. The table is built from the tags and decoded
// readers first, with an entry even where nothing was found, because fill_sony relies on finding
// those empty entries to fill or annotate.
std::vector<Field> build_fields(std::span<const RawTag> tags, const std::optional<tmcd::StartTimecode>& timecode,
                                const std::optional<cndm::CanonColour>& canon, const std::optional<sony::Sony>& sony,
                                unsigned long long size, std::string_view extension) {
    const Idx index(tags);
    std::vector<Field> fields;
    fields.reserve(40);
    // The span points into the array behind the braces, which lives until the end of the call to
    // add; it must not be kept beyond that.
    const auto add = [&](std::string_view id, std::string_view section, std::initializer_list<Candidate> candidates,
                         Formatter formatter, Comparator comparator) {
        fields.push_back(field(index, id, section, std::span(candidates.begin(), candidates.size()), formatter,
                               comparator));
    };

    add("make", "camera", {{"IFD0:Make"}, {"UserData:Make"}, {"Keys:CameraManufacturer"}, {"Red:Make"}}, fmt_text,
        same_text);
    add("camera_model", "camera",
        {{"IFD0:Model"}, {"UserData:Model"}, {"Keys:CameraType"}, {"Red:Model"}, {"Red:CameraModel"}}, fmt_text,
        same_text);
    // The last candidate is marked as computed because exiftool derives its Composite tags from
    // other tags instead of reading them from the file.
    add("lens", "camera",
        {{"Canon:LensModel"},
         {"ExifIFD:LensModel"},
         {"Panasonic:LensType"},
         {"Nikon:LensID"},
         {"Keys:LensType"},
         {"Composite:LensID", computed_kind}},
        fmt_text, same_text);
    add("focal_length", "camera", {{"ExifIFD:FocalLength"}, {"Canon:FocalLength"}, {"Keys:FocalLength"}}, fmt_focal,
        same_num);
    add("focus_mode", "camera", {{"Canon:FocusMode"}, {"Panasonic:FocusMode"}, {"Nikon:FocusMode"}}, fmt_text,
        same_text);
    add("aperture", "exposure", {{"ExifIFD:FNumber"}, {"Canon:FNumber"}, {"Keys:Aperture"}}, fmt_fnum, same_num);
    add("iso", "exposure", {{"ExifIFD:ISO"}, {"Panasonic:ISO"}, {"Keys:ISO"}}, fmt_iso, same_num);
    add("shutter", "exposure", {{"ExifIFD:ExposureTime"}, {"Canon:ExposureTime"}, {"Keys:ShutterSpeed"}}, fmt_shut,
        same_num);
    add("wb_mode", "color", {{"Canon:WhiteBalance"}, {"Panasonic:WhiteBalance"}, {"ExifIFD:WhiteBalance"}},
        fmt_wbmode, same_wb);
    add("wb_temp", "color",
        {{"Canon:ColorTemperature"},
         {"Panasonic:ColorTempKelvin"},
         {"Nikon:WhiteBalance"},
         {"Red:ColorTemperature"},
         {"Keys:ColorTemperature"}},
        fmt_kelvin, same_num);
    // No tag is looked up for it, and fill_sony does not offer one either, so it stays unavailable
    // with this note.
    fields.push_back(unavailable("tint", "color", "no_source_tag"));

    ColourSlots colour = colour_fields(index, canon, sony);
    // The pairs hold pointers to the slots, so *slot asks whether a field is there and **slot is
    // the field, which is moved out. The slots are not used after this loop.
    for (auto [slot, id] : std::array{std::pair{&colour.picture_profile, "picture_profile"},
                                      std::pair{&colour.curve, "curve"}, std::pair{&colour.gamut, "gamut"}})
        fields.push_back(*slot ? std::move(**slot) : unavailable(id, "color", std::nullopt));

    // Kept apart from curve and gamut, so that what the container declares stands beside the
    // camera's own account and neither overwrites the other.
    fields.push_back(container_field(index, "container_primaries", "ColorPrimaries"));
    fields.push_back(container_field(index, "container_transfer", "TransferCharacteristics"));
    fields.push_back(container_field(index, "container_matrix", "MatrixCoefficients"));
    add("resolution", "file", {{"Composite:ImageSize", container}}, fmt_text, same_text);
    add("frame_rate", "file", {{"Track*:VideoFrameRate", container}}, fmt_fps, same_num);
    add("codec", "file", {{"Track*:CompressorID", container}, {"Track*:VideoCodec", container}}, fmt_text, same_text);
    fields.push_back(timecode_field(index, timecode));
    fields.push_back(audio_field(index));
    add("date_recorded", "file",
        {{"ExifIFD:DateTimeOriginal"}, {"QuickTime:CreateDate", container}, {"Track1:TrackCreateDate", container}},
        fmt_text, same_any);

    // Must follow all the table's entries: run earlier, it would append fields that the table then
    // enters a second time.
    if (sony) fill_sony(fields, *sony);
    // Added after the Sony fields so that it stays the last entry even when those have lengthened
    // the list.
    fields.push_back(file_size_field(size, extension));
    return fields;
}

}  // namespace kivo::normalize
