// The rules that make one normalised field: tag lookup, numbers and texts of tags, formatters,
// comparators, and how further sources change a field's status and note.
#include "kivo-metadata-core/src/normalize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kivo::normalize {
namespace {

using model::Kind;
using model::RawTag;
using model::Status;
using nlohmann::json;

// Leaving out printedText gives a tag without one, which is not the same as an empty one:
// printed(tag(12)) falls back to the raw and gives "12", while printed(tag("x", "")) stays "".
// Group and name matter only to the tests that look tags up, so the others take the defaults.
RawTag tag(json raw, std::optional<std::string> printedText = std::nullopt, std::string group = "G",
           std::string name = "N") {
    return RawTag{std::move(group), std::move(name), std::move(raw), std::move(printedText)};
}

TEST(TagIndex, GroupPatternsAndNames) {
    // Each raw is a different number, so the raw alone tells which tag was found. The order of the
    // list counts too: when a pattern fits several groups, the first fitting tag is expected.
    const std::vector<RawTag> tags{
        {"CanonRaw", "FNumber", 1.0, std::nullopt}, {"track1", "VideoFrameRate", 1.0, std::nullopt},
        {"Track2", "VideoFrameRate", 2.0, std::nullopt}, {"Track1", "VideoFrameRate", 3.0, std::nullopt},
        {"", "StartTimecode", 4.0, std::nullopt},     {"Track", "Rate", 5.0, std::nullopt},
        {"QuickTime", "StartTimecode", 6.0, std::nullopt}, {"Keys", "ISO", 7.0, std::nullopt},
        {"", "Bare", 8.0, std::nullopt},
    };
    const Idx index(tags);
    struct Case {
        const char* key;
        std::optional<double> found;  // the raw of the tag found
    };
    const std::vector<Case> cases{
        {"Track*:VideoFrameRate", 2.0},  // Track2 comes before Track1; track1 is another group
        {"Track*:Rate", 5.0},            // "Track" itself begins with "Track"
        {"*:StartTimecode", 4.0},        // every group, the empty one included
        {":StartTimecode", 4.0},         // an empty pattern is the empty group only
        {":Bare", 8.0},
        {"QuickTime:StartTimecode", 6.0},
        {"Canon:FNumber", std::nullopt},  // CanonRaw is not Canon
        {"Canon*:FNumber", 1.0},
        {"Keys:iso", std::nullopt},  // names are case-sensitive
        {"Keys*ISO", std::nullopt},  // no colon finds nothing
        {"Bare", std::nullopt},
        {"T*ack1:VideoFrameRate", std::nullopt},  // only a final "*" is a wildcard
    };
    // The presence check is an ASSERT because *c.found must not be read when the case expects
    // nothing. It also ends the whole test, so the cases after a failing one do not run.
    for (const auto& c : cases) {
        const RawTag* found = index.find(c.key);
        ASSERT_EQ(found != nullptr, c.found.has_value()) << c.key;
        if (found) {
            EXPECT_EQ(found->raw.get<double>(), *c.found) << c.key;
        }
    }
}

TEST(TagNumber, JsonNumbersAndLeadingRunsOfText) {
    // A text is read by skipping white space and taking its leading run of digits, points and
    // minus signs, and that run must be a number as a whole. "1/50" stops at the slash and gives
    // 1, but "1.2.3" and "12-3" are refused rather than cut to 1.2 or 12. A number too large for a
    // double is refused, while one too small becomes 0.
    struct Case {
        json raw;
        std::optional<double> expected;
    };
    const std::vector<Case> cases{
        {json(800), 800.0},
        {json(-3), -3.0},
        {json(18446744073709551615ull), 18446744073709551615.0},
        {json(2.85), 2.85},
        {json(1e300), 1e300},
        {json(std::numeric_limits<double>::infinity()), std::nullopt},
        {json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {json("5600 K"), 5600.0},
        {json("1/50"), 1.0},
        {json("f/2.8"), std::nullopt},
        {json(" \u00A0\n 23.976 fps"), 23.976},  // White_Space, no-break space included
        {json("-0.5"), -0.5},
        {json(".5"), 0.5},
        {json("5."), 5.0},
        {json(""), std::nullopt},
        {json("-"), std::nullopt},
        {json("."), std::nullopt},
        {json("1.2.3"), std::nullopt},
        {json("12-3"), std::nullopt},
        {json("--1"), std::nullopt},
        {json(std::string(400, '9')), std::nullopt},  // infinite as a double
        {json("0." + std::string(400, '0') + "1"), 0.0},  // below the smallest double
        {json(nullptr), std::nullopt},
        {json(true), std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object({{"a", 1}}), std::nullopt},
    };
    for (const auto& c : cases) {
        // For the infinite and NaN cases dump() writes "null", so a failure there reads like one
        // of the nullptr case.
        const auto x = num(tag(c.raw));
        ASSERT_EQ(x.has_value(), c.expected.has_value()) << c.raw.dump();
        if (x) {
            // Compared exactly, not within a tolerance: "23.976 fps" must give the very double
            // that the literal 23.976 stands for. The largest 64-bit integer has no exact double,
            // and both sides round it to the same one.
            EXPECT_EQ(*x, *c.expected) << c.raw.dump();
        }
    }
}

// The printed text wins over the raw. Without one, a raw string is taken without its quotes and
// other JSON in its compact form, so the array has no space after its comma.
TEST(TagText, PrintedThenRawTrimmed) {
    EXPECT_EQ(printed(tag(12, " 12 mm\n")), "12 mm");
    EXPECT_EQ(printed(tag(" Canon \t")), "Canon");
    EXPECT_EQ(printed(tag(12)), "12");
    EXPECT_EQ(printed(tag(true)), "true");
    EXPECT_EQ(printed(tag(json::array({1, "a"}))), "[1,\"a\"]");
    // An empty printed text still counts as present, so the raw "x" is not used in its place.
    EXPECT_EQ(printed(tag("x", "")), "");
    // The em space and the ideographic space are trimmed like ASCII blanks, while the space inside
    // the text stays.
    EXPECT_EQ(printed(tag("\u2003EOS R5\u3000")), "EOS R5");
}

// Some placeholders are known by their beginning and others only as a whole. "unknown (12)" is
// caught through its first word, but "undefined" is kept although it begins with "undef", and "0 0
// 0 0 0" is kept although it begins with "0 0 0 0". Letter case does not matter: "N/A" and "UNDEF"
// are caught too.
TEST(Placeholder, DecidedByLength) {
    struct Case {
        const char* text;
        bool useless;
    };
    const std::vector<Case> cases{
        {"", true},
        {"N/A", true},
        {"n/b", false},
        {"na", false},
        {"UNDEF", true},
        {"undefined", false},
        {"Unknown", true},             // 7
        {"unknown (12)", true},        // 12
        {"(Binary data 123 bytes)", true},
        {"(Binary", true},
        {"0 0 0 0", true},
        {"0 0 0 0 0", false},          // 9, not a placeholder
        {"0000:00:00 00:00:00", true},
        {"0000:00:00", true},
        {"0000:00:0", false},          // 9
        {"Unknow", false},             // 6
        {"Daylight", false},
        {"Auto", false},
        {"n/a ", false},               // four bytes: not trimmed here
    };
    // The quotes in the message make the trailing space of "n/a " visible.
    for (const auto& c : cases) EXPECT_EQ(useless(c.text), c.useless) << '"' << c.text << '"';
}

// This form is what lets "Canon Log 2" equal "canon-log-2". It lowers case letter by letter and
// does not fold: a capital sharp s becomes one small sharp s, never "ss". A text of punctuation
// alone ends up empty, which matters to same_text below.
TEST(ComparisonForm, AlphabeticAndNumericLowerCased) {
    struct Case {
        const char* text;
        const char* form;
    };
    const std::vector<Case> cases{
        {"Canon Log 2", "canonlog2"},
        {"S-Gamut3.Cine", "sgamut3cine"},
        {"---", ""},
        {"ISTANBUL", "istanbul"},           // the root locale: no dotless i
        {"\u00C9cran \u00B2\u2167", "\u00E9cran\u00B2\u2177"},  // No and Nl kept, Ⅷ lowered
        {"\u0661\u0662 \u4E09", "\u0661\u0662\u4E09"},        // Arabic-Indic digits, a CJK ideograph
        {"STRASSE \u1E9E", "strasse\u00DF"},
        {"a_b+c\u00B7d", "abcd"},
    };
    for (const auto& c : cases) EXPECT_EQ(norm(c.text), c.form) << c.text;
}

TEST(TrimmedNumber, FixedThenTrimmed) {
    // The number is written with the given count of decimals, then loses trailing zeros and a bare
    // point: 0.04 with one place becomes "0.0" and then "0". Only zeros behind a point may go, or
    // 10 and 100 would shrink to "1".
    struct Case {
        double x;
        int places;
        std::string text;
    };
    const std::vector<Case> cases{
        {2.0, 1, "2"},
        {100, 0, "100"},
        {2.85, 1, "2.9"},  // stored as 2.85000000000000008...
        {2.25, 1, "2.2"},  // an exact tie goes to the even digit
        {2.35, 1, "2.4"},  // stored as 2.35000000000000008...
        {23.976023976, 3, "23.976"},
        {0.04, 1, "0"},
        {1.5, 1, "1.5"},
        {10, 1, "10"},
        {1e22, 1, "1" + std::string(22, '0')},  // exact, and beyond 64-bit integers
    };
    for (const auto& c : cases) EXPECT_EQ(trim_num(c.x, c.places), c.text) << c.x << " with " << c.places;
    // 1e300 prints 301 digits: the exact value of the double nearest to it.
    EXPECT_EQ(trim_num(1e300, 1).size(), 301u);
    // The digits after the first run of zeros are those of the stored double, so a formatter that
    // wrote the shortest form and padded it with zeros would fail here.
    EXPECT_TRUE(trim_num(1e300, 0).starts_with("1000000000000000052504760255204420248704"));
    // Unlike trim_num, fixed keeps the trailing zeros.
    EXPECT_EQ(fixed(4, 2), "4.00");
    EXPECT_EQ(fixed(35.7, 3), "35.700");
}

TEST(Formatters, ValuesAndRefusals) {
    // No value means that the formatter refuses the tag. The tests of one field below rely on
    // this, since a refused source becomes neither primary nor alternate.
    struct Case {
        const char* formatter;
        Formatter f;
        RawTag tag;
        std::optional<std::string> value;
    };
    // Whole units are cut, not rounded: ISO 799.9 gives 799. Focal lengths are rounded to one
    // place: 24.05 gives 24.1. Shutter times under half a second become a rounded reciprocal, 1 /
    // 0.0166 = 60.2 giving 1/60, and from 0.5 on they stay decimal. The kelvin limits 500 and
    // 100000 are themselves refused, and they apply before the cut, so 500.5 passes and prints as
    // 500.
    const std::vector<Case> cases{
        {"text", fmt_text, tag("Canon"), "Canon"},
        {"text", fmt_text, tag("x", "Unknown"), std::nullopt},
        {"text", fmt_text, tag("n/a"), std::nullopt},
        {"iso", fmt_iso, tag(800), "ISO 800"},
        {"iso", fmt_iso, tag(799.9), "ISO 799"},
        {"iso", fmt_iso, tag(0), std::nullopt},
        {"iso", fmt_iso, tag(-100), std::nullopt},
        {"iso", fmt_iso, tag(1e22), "ISO 1" + std::string(22, '0')},  // no 64-bit integer holds it
        {"iso", fmt_iso, tag(1e22 + 0.5), "ISO 1" + std::string(22, '0')},
        {"iso", fmt_iso, tag(std::string(400, '9')), std::nullopt},
        {"fnum", fmt_fnum, tag(2.8), "f/2.8"},
        {"fnum", fmt_fnum, tag(4), "f/4"},
        {"fnum", fmt_fnum, tag("f/2.8"), std::nullopt},
        {"focal", fmt_focal, tag(35), "35 mm"},
        {"focal", fmt_focal, tag(24.05), "24.1 mm"},
        {"focal", fmt_focal, tag("24.0 mm"), "24 mm"},
        {"shut", fmt_shut, tag(0.02), "1/50 s"},
        {"shut", fmt_shut, tag(0.0166), "1/60 s"},
        {"shut", fmt_shut, tag(0.4), "1/3 s"},
        {"shut", fmt_shut, tag(0.5), "0.5 s"},
        {"shut", fmt_shut, tag(1), "1 s"},
        {"shut", fmt_shut, tag(2.25), "2.25 s"},
        {"shut", fmt_shut, tag(0), std::nullopt},
        {"shut", fmt_shut, tag(5e-324), std::nullopt},  // 1/x is infinite
        {"kelvin", fmt_kelvin, tag(5600), "5600 K"},
        {"kelvin", fmt_kelvin, tag("5600 K"), "5600 K"},
        {"kelvin", fmt_kelvin, tag(500), std::nullopt},
        {"kelvin", fmt_kelvin, tag(500.5), "500 K"},
        {"kelvin", fmt_kelvin, tag(100000), std::nullopt},
        {"kelvin", fmt_kelvin, tag(99999.9), "99999 K"},
        {"wbmode", fmt_wbmode, tag(0, "Manual Temperature"), "Kelvin"},
        {"wbmode", fmt_wbmode, tag(9, "Color Temp. (KELVIN)"), "Kelvin"},
        {"wbmode", fmt_wbmode, tag(0, "Auto (AWB)"), "Auto"},
        {"wbmode", fmt_wbmode, tag(4, "Daylight"), "Daylight"},
        {"wbmode", fmt_wbmode, tag(0, "Unknown (7)"), std::nullopt},
        {"fps", fmt_fps, tag(25), "25 fps"},
        {"fps", fmt_fps, tag(23.976023976), "23.976 fps"},
        {"fps", fmt_fps, tag(29.97), "29.97 fps"},
        {"fps", fmt_fps, tag(0), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.f(c.tag), c.value) << c.formatter << " of " << c.tag.raw.dump();
}

// There are two ways of giving no time: an empty text for zero or less, and no value where the
// number or its reciprocal is not finite. The tag formatter fmt_shut differs for zero, which it
// refuses in the table above.
TEST(Formatters, ShutterTimesInSeconds) {
    EXPECT_EQ(fmt_shutter(0), "");
    EXPECT_EQ(fmt_shutter(-1), "");
    EXPECT_EQ(fmt_shutter(1.0 / 50), "1/50 s");
    // This denominator is the largest unsigned 32-bit integer and would overflow a signed one.
    EXPECT_EQ(fmt_shutter(1.0 / 4294967295.0), "1/4294967295 s");
    EXPECT_EQ(fmt_shutter(0.004), "1/250 s");
    EXPECT_EQ(fmt_shutter(1.0 / 2.5), "1/3 s");  // a half rounds away from zero
    EXPECT_EQ(fmt_shutter(5e-324), std::nullopt);
    EXPECT_EQ(fmt_iso(tag(1e300))->size(), std::string("ISO ").size() + 301);
    // A reciprocal of 300 digits is finite and written whole.
    const auto tiny = fmt_shutter(1e-300);
    // An ASSERT, because the next line reads through the optional.
    ASSERT_TRUE(tiny);
    EXPECT_TRUE(tiny->starts_with("1/") && tiny->ends_with(" s") && tiny->size() > 300) << *tiny;
    // NaN fails every ordered comparison, so a test for zero or less does not catch it and it
    // needs a refusal of its own.
    EXPECT_EQ(fmt_shutter(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(fmt_shutter(std::numeric_limits<double>::infinity()), std::nullopt);
}

TEST(Comparators, AgreeCloseOrDiffer) {
    struct Case {
        const char* comparator;
        Comparator c;
        RawTag primary;
        RawTag other;
        Agreement expected;
    };
    // Numbers are judged by their difference over the larger one. 5600 and 5500 differ by 100 /
    // 5600 = 0.018, which is close, and 5600 and 3200 by 0.43, which is not. Over the smaller
    // number, 100 and 90 would give 0.11 and fall outside the limit. Two zeros must agree although
    // 0 / 0 is NaN, and two texts without a number differ even when they are equal. For same_wb
    // the rows set Auto apart from a fixed setting, but not one fixed setting from another.
    const std::vector<Case> cases{
        {"text", same_text, tag("Canon EOS R5"), tag("EOS R5"), agree},
        {"text", same_text, tag("EOS R5"), tag("Canon EOS R5"), agree},
        {"text", same_text, tag("Canon Log 2"), tag("canon-log-2"), agree},
        {"text", same_text, tag("---"), tag("Sony"), agree},  // an empty form is in every text
        {"text", same_text, tag("Canon"), tag("Sony"), differ},
        {"num", same_num, tag(5600), tag(5500), close},
        {"num", same_num, tag(5600), tag(3200), differ},
        {"num", same_num, tag(2.8), tag(2.79), close},
        {"num", same_num, tag(100), tag(90), close},  // a ratio of exactly 0.1
        {"num", same_num, tag(100), tag(89.9), differ},
        {"num", same_num, tag(1000000), tag(1000000.5), agree},
        {"num", same_num, tag(1000000), tag(1000001.5), close},
        {"num", same_num, tag(0), tag(0), agree},
        {"num", same_num, tag(0), tag("0 K"), agree},
        {"num", same_num, tag(5), tag("none"), differ},
        {"num", same_num, tag("none"), tag("none"), differ},
        {"num", same_num, tag(1e308), tag(-1e308), differ},  // the difference is infinite
        {"wb", same_wb, tag(0, "Auto"), tag(0, "Auto (AWB)"), agree},
        {"wb", same_wb, tag(0, "Auto"), tag(4, "Daylight"), differ},
        {"wb", same_wb, tag(4, "Daylight"), tag(1, "Tungsten"), agree},
        {"any", same_any, tag("2026:01:01"), tag("1999:12:31"), agree},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.c(c.primary, c.other), c.expected)
            << c.comparator << " of " << c.primary.raw.dump() << " and " << c.other.raw.dump();
}

// A field over tags named after their candidates: group "S<i>", name "T".
model::Field fieldOf(const std::vector<RawTag>& tags, Formatter f, Comparator c) {
    std::vector<std::string> keys;
    // The keys are complete before a candidate is made from them. Growing the vector later could
    // move its strings, which would break a candidate that only refers to its key.
    for (const auto& t : tags) keys.push_back(t.group + ":" + t.name);
    std::vector<Candidate> candidates;
    for (const auto& k : keys) candidates.push_back({k, Kind::declared});
    // The order of the tags becomes the order of the candidates and so their priority.
    return field(Idx(tags), "wb_temp", "color", candidates, f, c);
}

TEST(OneField, StatusAndNoteFollowTheFurtherSources) {
    struct Case {
        const char* name;
        std::vector<json> raws;  // in priority order
        Status status;
        std::optional<std::string> note;
        std::size_t alternates;
    };
    // A difference outweighs a close value whichever comes first, so the note never falls back
    // from "differs" to "close_values". 5600 and 5600.4 are close but not equal as numbers, yet
    // both print as "5600 K", so no note is due. "Unknown" and "n/a" hold no number and 200 lies
    // below the kelvin range, so those sources are not counted as alternates.
    const std::vector<Case> cases{
        {"one source", {5600}, Status::found, std::nullopt, 0},
        {"close", {5600, 5500}, Status::found, "close_values", 1},
        {"differs", {5600, 3200}, Status::sources_differ, "differs", 1},
        {"close then differs", {5600, 5500, 3200}, Status::sources_differ, "differs", 2},
        {"differs then close", {5600, 3200, 5500}, Status::sources_differ, "differs", 2},
        {"close with the same text", {5600, 5600.4}, Status::found, std::nullopt, 1},
        {"agree", {5600, 5600}, Status::found, std::nullopt, 1},
        {"unusable sources leave no trace", {"Unknown", 5600, 200, "n/a"}, Status::found, std::nullopt, 0},
        {"nothing usable", {"Unknown", 200}, Status::unavailable, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::vector<RawTag> tags;
        // A group of its own for each source keeps the keys apart: S0:T, S1:T and so on. With one
        // shared key, every lookup would match the same tags.
        for (std::size_t i = 0; i < c.raws.size(); ++i)
            tags.push_back(tag(c.raws[i], std::nullopt, "S" + std::to_string(i), "T"));
        const auto f = fieldOf(tags, fmt_kelvin, same_num);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.note, c.note);
        EXPECT_EQ(f.alternates.size(), c.alternates);
        // Sources that differ still leave a value and a primary; only an unavailable field has
        // neither.
        EXPECT_EQ(f.value.has_value(), c.status != Status::unavailable);
        EXPECT_EQ(f.primary.has_value(), c.status != Status::unavailable);
    }
    // The primary is the first usable source; the alternates keep the priority order.
    const auto f = fieldOf({tag("x", "Unknown", "S0", "T"), tag(5600, "5600 K", "S1", "T"), tag(3200, std::nullopt,
                                                                                               "S2", "T")},
                           fmt_kelvin, same_num);
    ASSERT_TRUE(f.primary);
    EXPECT_EQ(f.value, "5600 K");
    EXPECT_EQ(f.primary->source, "exiftool");
    EXPECT_EQ(f.primary->group, "S1");
    EXPECT_EQ(f.primary->printed, "5600 K");
    ASSERT_EQ(f.alternates.size(), 1u);
    EXPECT_EQ(f.alternates[0].group, "S2");
    // The source keeps what exiftool printed, here nothing, and is not filled in from the raw
    // 3200.
    EXPECT_EQ(f.alternates[0].printed, std::nullopt);
}

TEST(OneField, MakerHintsAreDemoted) {
    // Demoting drops the value and moves the source from primary to the alternates, so the hint
    // stays visible without counting as a finding.
    const RawTag log{"Canon", "CanonLogVersion", "CLog3", "CanonLog3"};
    const auto hint = demote_maker_hint(declared("curve", "color", "Canon Log 3", log, std::nullopt));
    EXPECT_EQ(hint.value, std::nullopt);
    EXPECT_EQ(hint.status, Status::unavailable);
    EXPECT_EQ(hint.primary, std::nullopt);
    EXPECT_EQ(hint.note, "maker_hint");
    ASSERT_EQ(hint.alternates.size(), 1u);
    EXPECT_EQ(hint.alternates[0].tag, "CanonLogVersion");

    // Same tag, value and text as above; only the group differs. CanonRaw must not pass for Canon,
    // just as in the tag lookup.
    const RawTag other{"CanonRaw", "CanonLogVersion", "CLog3", "CanonLog3"};
    const auto kept = demote_maker_hint(declared("curve", "color", "Canon Log 3", other, std::nullopt));
    EXPECT_EQ(kept.value, "Canon Log 3");
}

// The raw is a start in seconds, from which the frames are worked out. At 25 fps, 3723.16 * 25 =
// 93079 frames, which is 3723 whole seconds and 4 frames. With drop frame, 3723.1194 * 29.97 is
// frame 111582; 62 minutes skip 2 * (62 - 6) = 112 numbers, and 111694 = 3723 * 30 + 4 gives
// 01:02:03;04.
TEST(StartTimecodeTag, FramesAreCountedBackWhereTheGroupGivesItsTimebase) {
    struct Case {
        const char* name;
        std::vector<RawTag> tags;
        std::string value;
    };
    // The printed text has a one-digit hour and no frames, so a result of "1:02:03" can only be
    // the fallback and never a counted timecode.
    auto startAt = [](json raw, std::string group = "Track1") {
        return RawTag{std::move(group), "StartTimecode", std::move(raw), "1:02:03"};
    };
    // A companion tag counts only in the group of the start itself, so the default group matches
    // startAt and "Track2" makes a companion that must be ignored.
    auto in = [](const char* name, json raw, std::string group = "Track1") {
        return RawTag{std::move(group), name, std::move(raw), std::nullopt};
    };
    const std::vector<Case> cases{
        {"25 fps", {startAt(3723.16), in("RoundedTimecodeTimebase", 25), in("EditRate", 25)}, "01:02:03:04"},
        {"drop frame at 29.97 fps",
         {startAt(3723.11940000372), in("EditRate", 29.97002997), in("RoundedTimecodeTimebase", 30), in("DropFrame", true)},
         "01:02:03;04"},
        {"drop frame without an edit rate", {startAt(3723.11940000372), in("RoundedTimecodeTimebase", 30), in("DropFrame", true)},
         "01:02:03;04"},
        {"timebase only", {startAt(3723.16), in("RoundedTimecodeTimebase", 25)}, "01:02:03:04"},
        {"no timebase: as printed", {startAt(3723.16)}, "1:02:03"},
        {"the timebase of another track", {startAt(3723.16), in("RoundedTimecodeTimebase", 25, "Track2")}, "1:02:03"},
        {"a timebase of 0", {startAt(3723.16), in("RoundedTimecodeTimebase", 0)}, "1:02:03"},
        {"a timebase that is no whole number", {startAt(3723.16), in("RoundedTimecodeTimebase", 25.5)}, "1:02:03"},
        {"a raw text", {startAt("01:02:03:04"), in("RoundedTimecodeTimebase", 25)}, "1:02:03"},
        {"a negative start", {startAt(-1.0), in("RoundedTimecodeTimebase", 25)}, "1:02:03"},
        {"beyond any counter", {startAt(1e300), in("RoundedTimecodeTimebase", 25)}, "1:02:03"},
    };
    for (const auto& c : cases) {
        // Running all of build_fields tests the search for the companion tags together with the
        // arithmetic.
        const auto fields = build_fields(c.tags, std::nullopt, std::nullopt, std::nullopt, 0, "mxf");
        const auto timecode = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.id == "timecode"; });
        // Has to stop the test, since the lines below would otherwise read through the end
        // iterator.
        ASSERT_NE(timecode, fields.end());
        EXPECT_EQ(timecode->value, c.value) << c.name;
        ASSERT_TRUE(timecode->primary) << c.name;
        EXPECT_EQ(timecode->primary->printed, "1:02:03") << c.name << ": the source stays as exiftool printed it";
        EXPECT_EQ(timecode->primary->kind, Kind::container) << c.name;
    }
}

}  // namespace
}  // namespace kivo::normalize
