// The CSV for DaVinci Resolve's metadata import, compared byte for byte with files made by iconv,
// and the values and colour choices behind it.
#include "kivo-metadata-core/src/resolve.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kivo::exporting {
namespace {

namespace fs = std::filesystem;
using S = model::Status;

// KIVO_CASES_DIR has to expand to a string with the directory that holds "resolve". The contents
// are compared as bytes, so a tool that converts line ends or encoding in those files breaks the
// tests.
std::string golden(const std::string& name) { return testsupport::readFile(fs::path(KIVO_CASES_DIR) / "resolve" / name); }

// The defaults describe a plain exiftool reading, which the input space tests treat as not
// trusted. A case that needs a trusted value has to pass a source such as "kivo-sony" or the
// status confirmed.
model::Field csvField(const std::string& id, std::optional<std::string> value, S status = S::found,
                   const std::string& source = "exiftool", std::optional<std::string> note = std::nullopt) {
    model::Field f;
    f.id = id;
    f.section = "camera";
    f.value = std::move(value);
    f.status = status;
    // Reads f.value and not the parameter, which has been moved from by now. A field without a
    // value gets no primary source, and the confirmation tests rely on that when they look at the
    // alternates.
    if (f.value) f.primary = model::SourceRef{source, "G", id, *f.value, std::nullopt, model::Kind::declared};
    f.note = std::move(note);
    return f;
}

// The path is the directory, a slash and the name. apply_confirmations looks clips up by this text
// and resolve_csv_unique lists it for the clips it leaves out.
model::Clip clip(const std::string& dir, const std::string& name, std::vector<model::Field> fields) {
    model::Clip c;
    c.dir = dir;
    c.name = name;
    c.path = dir + "/" + name;
    c.fields = std::move(fields);
    return c;
}

// The bytes ff fe are the byte order mark of little-endian UTF-16, where each ASCII letter is
// followed by a zero byte. The length 6 must be given with the literal, or the string would end at
// the first zero and hold only "I".
TEST(ResolveCsv, NoClipsGiveTheMarkAndTheHeaderLine) {
    const std::string csv = resolve_csv({});
    EXPECT_EQ(csv, golden("empty.csv"));
    EXPECT_EQ(csv.substr(0, 2), "\xff\xfe");
    EXPECT_NE(csv.find(std::string("I\0S\0O\0", 6)), std::string::npos);
}

TEST(ResolveCsv, QuotesEncodesAndTakesNumbersAndTrustedNotesOnly) {
    // The second clip has a character outside the basic plane: U+1F3AC takes two UTF-16 units,
    // D83C and DFAC. Its curve has sources that differ and its gamut comes from exiftool with a
    // note, whereas the first clip has both from kivo-sony.
    const std::vector<model::Clip> clips{
        clip("/v/card", "A001.MOV",
             {csvField("make", "Kamerawerk"), csvField("camera_model", "Model \"X\"", S::sources_differ),
              csvField("lens", "24-70mm f/2.8, II"), csvField("focal_length", "24.0 mm"), csvField("iso", "ISO 800"),
              csvField("wb_temp", "5600 K"), csvField("curve", "S-Log3", S::found, "kivo-sony"),
              csvField("gamut", "S-Gamut3.Cine", S::found, "kivo-sony")}),
        clip("/v/card/\xc3\xa9", "\xf0\x9f\x8e\xac B002.MOV",
             {csvField("make", "line\nbreak"), csvField("camera_model", "lone\rCR"), csvField("focal_length", "no digits"),
              csvField("wb_temp", "-5 K"), csvField("curve", "S-Log3", S::sources_differ),
              csvField("gamut", "S-Gamut3", S::found, "exiftool", "viewing_metadata")}),
        // Only the first field of an id counts, even without a value.
        clip("/v", "C003.MOV", {csvField("iso", std::nullopt, S::unavailable), csvField("iso", "ISO 100")}),
    };
    EXPECT_EQ(resolve_csv(clips), golden("clips.csv"));
}

// A cell is put in quotes only when it holds a comma, a quote or a line break character, and inner
// quotes are doubled: say "hi" becomes "say ""hi""". Spaces, dots and slashes leave it bare, and
// an empty text stays empty with no pair of quotes.
TEST(ResolveCsv, CellsAreQuotedForCommaQuoteLineFeedAndALoneCarriageReturn) {
    const struct {
        std::string text;
        std::string cell;
    } cases[] = {
        {"Zoom 24/70 f2.8", "Zoom 24/70 f2.8"}, {"", ""},           {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},   {"a\nb", "\"a\nb\""}, {"a\rb", "\"a\rb\""},
        {"a\r\nb", "\"a\r\nb\""},
    };
    // PrintToString writes line feeds and carriage returns as escapes, so a failure message shows
    // which case it was.
    for (const auto& c : cases) EXPECT_EQ(q(c.text), c.cell) << ::testing::PrintToString(c.text);
}

// Everything before the first digit is dropped, then digits and dots are taken up to the first
// other character. "f/2.8" skips "f/" and gives 2.8, "24.0 mm" keeps its zero, and "-5 K" gives 5
// because the sign stands before the first digit.
TEST(ResolveCsv, NumbersAreTheDigitsAndDotsFromTheFirstDigit) {
    const struct {
        std::string value;
        std::optional<std::string> number;
    } cases[] = {
        {"35 mm", "35"}, {"24.0 mm", "24.0"}, {"f/2.8", "2.8"}, {"ISO 800", "800"},
        {"5600 K", "5600"}, {"-5 K", "5"}, {"none", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The clip has a single field, so comparing the whole vector also shows that no other
        // column appears. Without a digit the column is left out altogether and not written empty.
        const auto values = resolve_values(clip("/v", "a.mov", {csvField("iso", c.value)}));
        if (c.number) {
            EXPECT_EQ(values, (std::vector<ColumnValue>{{"ISO", *c.number}})) << c.value;
        } else {
            EXPECT_TRUE(values.empty()) << c.value;
        }
    }
}

// Of names that agree, the first of each spelling is a row (C0001.MP4 and c0001.mp4 both, the
// second /b/C0001.MP4 adds nothing); every clip of a name whose clips disagree is left out.
TEST(ResolveCsv, UniqueOnlyKeepsTheFirstOfAgreeingNamesAndLeavesOutEveryDisagreeingOne) {
    // C0001.MP4 and c0001.mp4 agree on 800 and give two rows. The two spellings of "été" agree on
    // 200 and give two more. C0002.MP4 has 800 against 400, and so do ς and Σ, so those four clips
    // drop out.
    const std::vector<model::Clip> clips{
        clip("/a", "C0001.MP4", {csvField("iso", "800")}), clip("/a", "C0002.MP4", {csvField("iso", "800")}),
        clip("/b", "C0001.MP4", {csvField("iso", "800")}), clip("/b", "C0002.MP4", {csvField("iso", "400")}),
        // One name as a disk that ignores case, or an editor matching by name, takes it: in any
        // case, σ, ς and Σ alike, composed or decomposed.
        clip("/c", "c0001.mp4", {csvField("iso", "800")}), clip("/d", "\u03C2.MOV", {csvField("iso", "800")}),
        clip("/e", "\u03A3.MOV", {csvField("iso", "400")}), clip("/f", "e\u0301t\u00E9.MOV", {csvField("iso", "200")}),
        clip("/g", "\u00C9TE\u0301.mov", {csvField("iso", "200")}),
    };
    const UniqueCsv unique = resolve_csv_unique(clips);
    EXPECT_EQ(unique.csv, golden("unique.csv"));
    // The count is of clips written and does not include the header line. The excluded paths below
    // come in the order of the input.
    EXPECT_EQ(unique.rows, 4u);
    EXPECT_EQ(unique.excluded,
              (std::vector<std::string>{"/a/C0002.MP4", "/b/C0002.MP4", "/d/\u03C2.MOV", "/e/\u03A3.MOV"}));
}

// A space results only when curve and gamut are both trusted, by one of the kivo readers or by
// confirmation, and together form a known pair. The name is not simply the two values joined:
// "Cinema Gamut" becomes "Canon Cinema Gamut" and "V-Gamut" becomes "Panasonic V-Gamut". Names
// have to match in letter case too.
TEST(ResolveInputSpace, NeedsBothTrustedAndAKnownPair) {
    const struct {
        const char* name;
        model::Field curve;
        model::Field gamut;
        std::optional<std::string> space;
    } cases[] = {
        {"Sony reader", csvField("curve", "S-Log3", S::found, "kivo-sony"),
         csvField("gamut", "S-Gamut3.Cine", S::found, "kivo-sony"), "S-Gamut3.Cine/S-Log3"},
        {"S-Gamut3", csvField("curve", "S-Log3", S::found, "kivo-sony"), csvField("gamut", "S-Gamut3", S::found, "kivo-sony"),
         "S-Gamut3/S-Log3"},
        {"S-Log2", csvField("curve", "S-Log2", S::found, "kivo-sony"), csvField("gamut", "S-Gamut", S::found, "kivo-sony"),
         "S-Gamut/S-Log2"},
        {"Canon reader", csvField("curve", "Canon Log 3", S::found, "kivo-cndm"),
         csvField("gamut", "Cinema Gamut", S::found, "kivo-cndm"), "Canon Cinema Gamut/Canon Log 3"},
        {"Canon Log 2", csvField("curve", "Canon Log 2", S::found, "kivo-cndm"),
         csvField("gamut", "Cinema Gamut", S::found, "kivo-cndm"), "Canon Cinema Gamut/Canon Log 2"},
        {"confirmed, any source", csvField("curve", "V-Log", S::confirmed, "user"),
         csvField("gamut", "V-Gamut", S::confirmed, "user"), "Panasonic V-Gamut/V-Log"},
        {"exiftool only", csvField("curve", "S-Log3"), csvField("gamut", "S-Gamut3.Cine"), std::nullopt},
        {"one from exiftool", csvField("curve", "S-Log3", S::found, "kivo-sony"), csvField("gamut", "S-Gamut3.Cine"),
         std::nullopt},
        {"sources differ", csvField("curve", "S-Log3", S::sources_differ, "kivo-sony"),
         csvField("gamut", "S-Gamut3.Cine", S::found, "kivo-sony"), std::nullopt},
        {"unknown pair", csvField("curve", "S-Log2", S::found, "kivo-sony"),
         csvField("gamut", "S-Gamut3.Cine", S::found, "kivo-sony"), std::nullopt},
        {"case counts", csvField("curve", "s-log3", S::found, "kivo-sony"),
         csvField("gamut", "S-Gamut3.Cine", S::found, "kivo-sony"), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto space = resolve_input_space(clip("/v", "a.mov", {c.curve, c.gamut}));
        // The first part of the result is the name of the input space; the second is the curve's
        // value, unchanged.
        EXPECT_EQ(space ? std::optional<std::string>(space->first) : std::nullopt, c.space) << c.name;
        if (space) {
            EXPECT_EQ(space->second, *c.curve.value) << c.name;
        }
    }
    // A trusted curve without any gamut field gives no space either.
    EXPECT_FALSE(resolve_input_space(clip("/v", "a.mov", {csvField("curve", "S-Log3", S::found, "kivo-sony")})));
}

TEST(ResolveConfirmation, ConfirmedTextsReplaceTheValuesAndOnlyTextsCount) {
    // The starting states differ on purpose: values whose sources differ, a computed value, and
    // fields with no value at all. A confirmation has to work from each of them.
    std::vector<model::Clip> clips{
        clip("/v", "a.mov", {csvField("curve", "S-Log3", S::sources_differ), csvField("gamut", std::nullopt, S::unavailable)}),
        clip("/v", "b.mov", {csvField("curve", "BT.709", S::computed), csvField("gamut", "Rec.709", S::sources_differ)}),
        clip("/v", "c.mov", {csvField("curve", std::nullopt, S::unavailable), csvField("gamut", std::nullopt, S::unavailable)}),
    };
    // Only the gamut of a.mov and the curve of b.mov take effect. The number 5 is not a text,
    // "other" matches no field of b.mov, the entry of c.mov is not an object, and d.mov is not
    // among the clips.
    const auto document = nlohmann::json::parse(R"({"/v/a.mov":{"curve":5,"gamut":"S-Gamut3.Cine"},
        "/v/b.mov":{"curve":"Canon Log 3","other":"x"}, "/v/c.mov":"not an object", "/v/d.mov":{"curve":"V-Log"}})");
    apply_confirmations(clips, document);
    EXPECT_EQ(resolve_csv(clips), golden("confirmed.csv"));

    const model::Field& confirmed = clips[1].fields[0];
    EXPECT_EQ(confirmed.value, "Canon Log 3");
    EXPECT_EQ(confirmed.status, S::confirmed);
    EXPECT_EQ(confirmed.note, "user_confirmed");
    EXPECT_EQ(model::to_json(*confirmed.primary),
              nlohmann::json::parse(R"({"group":"","kind":"user","printed":null,"raw":"Canon Log 3","source":"user","tag":"curve"})"));
    // The value that was replaced moves to the alternates, so BT.709 can still be seen. The gamut
    // of a.mov had no value before, and its alternates stay empty.
    ASSERT_EQ(confirmed.alternates.size(), 1u);
    EXPECT_EQ(confirmed.alternates[0].raw, "BT.709");
    // Gamut confirmed alone: the curve stays as it was.
    EXPECT_EQ(clips[0].fields[0].status, S::sources_differ);
    EXPECT_EQ(clips[0].fields[0].value, "S-Log3");
    EXPECT_TRUE(clips[0].fields[1].alternates.empty());
    EXPECT_EQ(clips[1].fields[1].status, S::sources_differ);
}

// The path is a key inside an array element, where it must not be found. The call has to leave the
// clips alone without throwing.
TEST(ResolveConfirmation, ANonObjectDocumentMatchesNoClip) {
    std::vector<model::Clip> clips{clip("/v", "a.mov", {csvField("curve", "S-Log3", S::sources_differ)})};
    apply_confirmations(clips, nlohmann::json::parse(R"([{"/v/a.mov":{"curve":"V-Log"}}])"));
    EXPECT_EQ(clips[0].fields[0].value, "S-Log3");
}

}  // namespace
}  // namespace kivo::exporting
