// The Sony reader: NRT documents, rtmd samples built byte by byte, and clips with their XML
// inside or beside them.
#include "kivo-metadata-core/src/sony.h"

#include "tests/kivo-metadata-core/BoxBuilder.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kivo::sony {
namespace {

using namespace kivo::testing;
using testsupport::TempDir;

// The length comes from the string's size and not from a terminator, so the many zero bytes inside
// the samples are kept.
boxes::Bytes sonyBytes(const std::string& s) {
    return boxes::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Supplies the NonRealTimeMeta element, without which the parser returns nothing even when the
// Device inside is complete.
std::string nrt(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NonRealTimeMeta xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.20\">\n" +
           body + "</NonRealTimeMeta>\n";
}

// The change for frame 12 stands before the one for frame 0, so a parser that took the first
// LtcChange would read 2 where 1 is expected.
const std::string fullBody =
    "<LtcChangeTable tcFps=\"30\" halfStep=\"false\">\n"
    "<LtcChange frameCount=\"12\" value=\"00000002\" status=\"increment\"/>\n"
    "<LtcChange frameCount=\"0\" value=\"00000001\" status=\"increment\"/>\n"
    "</LtcChangeTable>\n"
    "<RecordingMode type=\"normal\" cacheRec=\"false\"/>\n"
    "<Device manufacturer=\"Sony\" modelName=\"ILME-FX6V\" serialNo=\"123\"/>\n"
    "<AcquisitionRecord><Group name=\"CameraUnitMetadataSet\">\n"
    "<Item name=\"CaptureGammaEquation\" value=\"s-log3-cine\"/>\n"
    "<Item name=\"CaptureColorPrimaries\" value=\"s-gamut3-cine\"/>\n"
    "<Item name=\"CodingEquations\" value=\"rec709\"/>\n"
    "</Group></AcquisitionRecord>\n";

// The start timecode is the change whose frameCount is 0, here "00000001". `cache_rec` is compared
// with false because false and absent are different results. The iris stays absent since it comes
// from the rtmd samples, not from this XML.
TEST(SonyNrt, MembersComeFromTheirElementsAndItems) {
    const auto sony = parse_nrt(nrt(fullBody), "sidecar");
    ASSERT_TRUE(sony);
    EXPECT_EQ(sony->origin, "sidecar");
    EXPECT_EQ(sony->gamma, "s-log3-cine");
    EXPECT_EQ(sony->primaries, "s-gamut3-cine");
    EXPECT_EQ(sony->coding_equations, "rec709");
    EXPECT_EQ(sony->rec_type, "normal");
    EXPECT_EQ(sony->cache_rec, false);
    EXPECT_EQ(sony->manufacturer, "Sony");
    EXPECT_EQ(sony->model_name, "ILME-FX6V");
    EXPECT_FALSE(sony->half_step);
    EXPECT_EQ(sony->ltc, 1u);
    EXPECT_EQ(ltc_text(*sony), "01:00:00:00");
    EXPECT_FALSE(sony->iris);
}

// A manufacturer without a model is not enough for a value. For cacheRec just the lower-case
// "true" is true, "TRUE" gives false, and a missing attribute leaves the member absent. An
// unreadable LTC value on frame 0 ends the search, so the valid "1" after "zz" is not used.
TEST(SonyNrt, WhatMakesAValueAndWhatLeavesAMemberAbsent) {
    const std::string device = "<Device manufacturer=\"Sony\" modelName=\"FX3\"/>\n";
    // `value` tells whether parsing returns anything at all; when it is false the other two
    // expectations are not looked at.
    struct Case {
        const char* name;
        std::string xml;
        bool value;
        std::optional<bool> cacheRec;
        std::optional<std::uint32_t> ltc;
    };
    // The LTC value is hexadecimal and must fit 32 bits: "+0A" is 10 and "FFFFFFFF" is the largest
    // accepted, while "100000000" needs a 33rd bit and leaves the member absent. frameCount is
    // compared as text, so "00" does not match "0".
    const std::vector<Case> cases{
        {"cacheRec TRUE in capitals", nrt(device + "<RecordingMode type=\"normal\" cacheRec=\"TRUE\"/>"), true, false, {}},
        {"cacheRec true", nrt(device + "<RecordingMode cacheRec=\"true\"/>"), true, true, {}},
        {"no cacheRec", nrt(device + "<RecordingMode type=\"normal\"/>"), true, {}, {}},
        {"a manufacturer only", nrt("<Device manufacturer=\"Sony\"/>"), false, {}, {}},
        {"no NRT element", "<Device manufacturer=\"Sony\" modelName=\"FX3\"/>", false, {}, {}},
        {"value zz stops the walk",
         nrt(device + "<LtcChange frameCount=\"0\" value=\"zz\"/><LtcChange frameCount=\"0\" value=\"1\"/>"), true, {},
         {}},
        {"a plus sign and capitals", nrt(device + "<LtcChange frameCount=\"0\" value=\"+0A\"/>"), true, {}, 10},
        {"a minus sign", nrt(device + "<LtcChange frameCount=\"0\" value=\"-1\"/>"), true, {}, {}},
        {"nine digits", nrt(device + "<LtcChange frameCount=\"0\" value=\"100000000\"/>"), true, {}, {}},
        {"eight digits", nrt(device + "<LtcChange frameCount=\"0\" value=\"FFFFFFFF\"/>"), true, {}, 0xFFFFFFFFu},
        {"frameCount 00 is not 0", nrt(device + "<LtcChange frameCount=\"00\" value=\"1\"/>"), true, {}, {}},
        {"an element cut short", nrt(device + "<LtcChange frameCount=\"0\" value=\"1\"") + "<LtcChange", true, {}, 1},
        {"many openings and one end", nrt(device) + [] {
             std::string many;
             // In the joined text the first value runs up to the next quote and reads "<LtcChange
             // frameCount=", which is not hexadecimal, so the expected LTC is absent.
             for (int i = 0; i < 1000; ++i) many += "<LtcChange frameCount=\"0\" value=\"";
             return many + "\">";
         }(),
         true, {}, {}},
    };
    for (const auto& c : cases) {
        // The input is handed on before anything is asserted, because a failed ASSERT leaves the
        // test and would skip it.
        seedCorpus("nrt_xml", c.name, c.xml);
        const auto sony = parse_nrt(c.xml, "embedded");
        ASSERT_EQ(sony.has_value(), c.value) << c.name;
        if (!sony) continue;
        EXPECT_EQ(sony->cache_rec, c.cacheRec) << c.name;
        EXPECT_EQ(sony->ltc, c.ltc) << c.name;
    }
}

// The lowest byte holds the hours, then come minutes, seconds and frames. In 0x53121010 the frame
// byte 0x53 carries bit 0x40, which turns the last separator into ";", and leaves 0x13, or 13;
// half step doubles that to 26. Digits above 9 are not rejected: 0x7F gives 7 x 10 + 15 = 85.
TEST(SonyNrt, LtcTextFromItsBcdBytes) {
    Sony sony;
    // A default Sony has no LTC, and the text is then absent rather than a row of zeros.
    EXPECT_FALSE(ltc_text(sony));
    struct Case {
        std::uint32_t ltc;
        bool halfStep;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{0x00000001, false, "01:00:00:00"},
                                           {0x53121010, false, "10:10:12;13"},
                                           {0x53121010, true, "10:10:12;26"},
                                           {0x3F7F7F3F, false, "45:85:85:45"},
                                           {0xFFFFFFFF, true, "45:85:85;90"}}) {
        // One object serves all rows, so both members are set each time; a half step left over
        // from the row before would double the frames.
        sony.ltc = c.ltc;
        sony.half_step = c.halfStep;
        EXPECT_EQ(ltc_text(sony), c.text) << std::hex << c.ltc;
    }
}

// Input uses hyphens throughout, while the result writes the wide gamut with a dot, so
// "s-gamut3.cine" is not accepted back as input. A gamma can imply a gamut: s-log3-cine gives
// S-Gamut3.Cine and s-log3 gives S-Gamut3, but s-log2 implies none.
TEST(SonyNames, WordsCompareWithoutCase) {
    EXPECT_EQ(curve_name("S-Log3-Cine"), "S-Log3");
    EXPECT_EQ(curve_name("s-log2"), "S-Log2");
    EXPECT_EQ(curve_name("S-LOG3"), "S-Log3");
    EXPECT_EQ(gamma_implied_gamut("S-Log3-Cine"), "S-Gamut3.Cine");
    EXPECT_EQ(gamma_implied_gamut("s-log3"), "S-Gamut3");
    EXPECT_FALSE(gamma_implied_gamut("s-log2"));
    EXPECT_EQ(gamut_name("S-Gamut"), "S-Gamut");
    EXPECT_EQ(gamut_name("s-gamut3"), "S-Gamut3");
    EXPECT_EQ(gamut_name("S-Gamut3-Cine"), "S-Gamut3.Cine");
    EXPECT_FALSE(gamut_name("s-gamut3.cine"));
    EXPECT_FALSE(curve_name("hlg"));
}

// An item is a two-byte tag, a two-byte length and the value, both numbers big-endian. The length
// is cut to 16 bits, so a value over 65535 bytes would be described wrongly.
std::string rtmdItem(std::uint16_t tag, const std::string& value) { return u16be(tag) + u16be(std::uint16_t(value.size())) + value; }

// An rtmd sample: the item position, a packet key and length, the items, then a 00 00 tag.
std::string rtmdSample(const std::string& items) {
    // The items begin at byte 22: 2 for the position, 16 for the key and 4 for the length. The
    // length is zero although items follow, and they are still expected to be read, so their end
    // is set by the zero tag or the end of the sample. Strings with zero bytes need their explicit
    // sizes.
    return u16be(2) + std::string("\x06\x0E\x2B\x34", 4) + std::string(12, '\x01') + std::string("\x83\x00", 2) + u16be(0) + items +
           std::string(4, '\0');
}

// A 16-byte label with the code at index 13, counted from 0. Cutting it to 12 bytes, as a later
// case does, therefore removes the code as well.
std::string aeLabel(std::uint8_t code) {
    return std::string("\x06\x0E\x2B\x34", 4) + std::string(4, '\x01') + "\x05\x10\x01\x01\x01" + char(code) +
           std::string(2, '\0');
}

// The iris is 2^(8 x (1 - raw/65536)): 0xC000 is three quarters, which gives 2^2 = 4. Distances
// and focal lengths have a signed power of ten in the top four bits: 0xD023 is 35 x 10^-3, times
// 1000 gives 35. The shutter angle is 10800 / 60 = 180 and the gain 300 / 100 = 3. An unknown tag
// such as 0x9999 is stepped over by its length.
TEST(SonyRtmd, EachItemDecodedFromItsBytes) {
    const std::string items = rtmdItem(0x8000, u16be(0xC000)) + rtmdItem(0x8001, "\xF1\xF4") +
                              rtmdItem(0x8004, u16be(0x0032)) + rtmdItem(0x8005, "\xD0\x23") +
                              rtmdItem(0x800a, u16be(65535)) + rtmdItem(0x800b, u16be(7)) + rtmdItem(0x8100, aeLabel(5)) +
                              rtmdItem(0x8101, "\x03") + rtmdItem(0x8104, u16be(35700)) + rtmdItem(0x8105, u16be(23800)) +
                              rtmdItem(0x8108, u32be(10800)) + rtmdItem(0x8109, u32be(1001) + u32be(48000)) +
                              rtmdItem(0x810a, u16be(300)) + rtmdItem(0x810b, u16be(800)) + rtmdItem(0x810c, u16be(200)) +
                              rtmdItem(0x810d, std::string(1, '\x03')) + rtmdItem(0x8115, u16be(12800)) +
                              rtmdItem(0xe303, "\x42") + rtmdItem(0x9999, "ignored");
    const std::string sample = rtmdSample(items);
    seedCorpus("rtmd", "every item", sample);
    const Rtmd r = parse_rtmd(sonyBytes(sample));
    EXPECT_EQ(r.iris, 4.0);
    EXPECT_EQ(r.focus_distance, 50.0);
    EXPECT_EQ(r.focal_length_35mm, 50000.0);
    EXPECT_EQ(r.focal_length, 35.0);
    EXPECT_EQ(r.focus_ring, 65535);
    EXPECT_EQ(r.zoom_ring, 7);
    EXPECT_EQ(r.ae_mode, "Shutter Priority Auto");
    EXPECT_EQ(r.af_area, "Multi Spot Sensing Auto");
    EXPECT_EQ(r.sensor_width, 35700);
    EXPECT_EQ(r.sensor_height, 23800);
    EXPECT_EQ(r.shutter_angle, 180.0);
    EXPECT_EQ(r.exposure_time, (ExposureTime{1001, 48000}));
    EXPECT_EQ(r.gain_db, 3.0);
    EXPECT_EQ(r.iso, 800);
    EXPECT_EQ(r.extender, 200);
    EXPECT_EQ(r.wb_mode, "One Push");
    EXPECT_EQ(r.exposure_index, 12800);
    EXPECT_EQ(r.wb_code, 0x42);
}

// The kinds of item react differently to odd input. An iris or focus area of the wrong length is
// ignored and the earlier value stays; an unknown focus area or exposure mode code clears it, and
// so does an exposure mode label cut to 12 bytes.
TEST(SonyRtmd, LengthsCodesAndEndsOfTheSample) {
    const std::string iris4 = rtmdItem(0x8000, u16be(0xC000));
    // An empty expectation means the member must be absent, and each row is checked for all three
    // members.
    struct Case {
        const char* name;
        std::string sample;
        std::optional<double> iris;
        std::optional<std::string> afArea;
        std::optional<std::string> aeMode;
    };
    // In "an item past the end ends" the first 22 bytes are the header without its closing zeros.
    // The last item announces 9 bytes but has one, so reading stops there and the iris found
    // earlier is kept. A header or start position beyond the sample gives a result with nothing
    // set.
    const std::vector<Case> cases{
        {"iris 0x4000", rtmdSample(rtmdItem(0x8000, u16be(0x4000))), 64.0, {}, {}},
        {"iris 0", rtmdSample(rtmdItem(0x8000, u16be(0))), 256.0, {}, {}},
        {"iris of length 4 ignored", rtmdSample(iris4 + rtmdItem(0x8000, u32be(0))), 4.0, {}, {}},
        {"the last occurrence wins", rtmdSample(iris4 + rtmdItem(0x8000, u16be(0x4000))), 64.0, {}, {}},
        {"focus area 7 clears", rtmdSample(rtmdItem(0x8101, "\x01") + rtmdItem(0x8101, "\x07")), {}, {}, {}},
        {"focus area of length 2 ignored", rtmdSample(rtmdItem(0x8101, "\x01") + rtmdItem(0x8101, "\x07\x07")), {},
         "Center Sensitive Auto", {}},
        {"exposure mode of 12 bytes clears", rtmdSample(rtmdItem(0x8100, aeLabel(1)) + rtmdItem(0x8100, aeLabel(1).substr(0, 12))),
         {}, {}, {}},
        {"exposure mode code 6 clears", rtmdSample(rtmdItem(0x8100, aeLabel(1)) + rtmdItem(0x8100, aeLabel(6))), {}, {}, {}},
        {"exposure mode", rtmdSample(rtmdItem(0x8100, aeLabel(1))), {}, {}, "Manual"},
        {"a 00 00 tag ends", rtmdSample(std::string(2, '\0') + iris4), {}, {}, {}},
        {"an item past the end ends", rtmdSample("").substr(0, 22) + iris4 + u16be(0x8101) + u16be(9) + "\x01", 4.0, {}, {}},
        {"a key past the end", u16be(2) + std::string("\x06\x0E", 2) + "abc", {}, {}, {}},
        {"items start past the end", u16be(0xFFFF) + iris4, {}, {}, {}},
        {"three bytes", std::string("\x00\x02\x80", 3), {}, {}, {}},
    };
    for (const auto& c : cases) {
        seedCorpus("rtmd", c.name, c.sample);
        const Rtmd r = parse_rtmd(sonyBytes(c.sample));
        EXPECT_EQ(r.iris, c.iris) << c.name;
        EXPECT_EQ(r.af_area, c.afArea) << c.name;
        EXPECT_EQ(r.ae_mode, c.aeMode) << c.name;
    }
}

// Clips with their NRT document inside them or beside them.
class SonyClips : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& bytes) const { testsupport::writeFile(dir_ / name, bytes); }

    // A file with `xml` in a top-level "meta" box (when not empty) and an rtmd track.
    static std::string clip(const std::string& xml, const std::string& movieExtra = "") {
        // The single item decodes to an iris of 4.0, which the tests use as the sign that the rtmd
        // track was found and read.
        const std::string sample = rtmdSample(rtmdItem(0x8000, u16be(0xC000)));
        // The boxes are built in a callback because the chunk table inside moov has to name the
        // sample's offset in the file. A wrong offset would make the reader decode other bytes,
        // and the iris would not be 4.0.
        return mediaFile(sample, [&](std::uint64_t offset) {
            return (xml.empty() ? "" : box("meta", xml)) +
                   box("moov", movieExtra + track("meta", stsd("rtmd") + stco(1, std::uint32_t(offset)) +
                                                              stsz(std::uint32_t(sample.size()))));
        });
    }

    // The framework constructs the fixture anew for each test, so the clips and XML files of one
    // test are not there in the next.
    TempDir dir_;
};

// The inner document wins over the one beside the clip (C0001), and it may also lie in an XMLx box
// under moov/udta (C0002). The MXF clip has the same bytes inside as C0001, yet gives the
// sidecar's model and no iris, so the contents of that type are not read as boxes.
TEST_F(SonyClips, TheXmlInsideTheClipComesFirstThenTheOneBesideIt) {
    const std::string fx6 = nrt(fullBody);
    const std::string fx3 = nrt("<Device manufacturer=\"Sony\" modelName=\"FX3\"/>");
    write("C0001.MP4", clip(fx6));
    write("C0001M01.XML", fx3);
    write("C0002.MP4", clip("", box("udta", box("XMLx", fx6))));
    write("C0003.MP4", clip(""));
    write("C0003M01.XML", fx3);
    write("C0004.mov", clip(""));
    write("C0004M01.xml", fx3);
    write("C0005.MXF", clip(fx6));
    write("C0005M01.XML", fx3);
    write("C0006.MP4", clip(""));
    // The leading FF byte makes this document unusable, and the reader goes on to the lower-case
    // name. The two names differ in case alone, so the case needs a file system that keeps them
    // apart.
    write("C0006M01.XML", "\xFF" + fx6);
    write("C0006M01.xml", fx3);
    write("C0007.MP4", clip(""));
    // The document at the front is complete; the padding takes the file past 5 MiB, and its size
    // is what rules it out.
    write("C0007M01.XML", fx6 + std::string(5 * 1024 * 1024, ' '));
    write("C0008.MP4", clip(""));
    write("C0008M01.XML", "<Device manufacturer=\"Sony\" modelName=\"FX3\"/>");
    for (const char* name : {"C0001.MP4", "C0002.MP4"}) seedCorpus("quicktime", std::string("sony-") + name, testsupport::readFile(at(name)));

    // An empty origin means that `read` returns nothing. C0007 and C0008 do have an rtmd track
    // with an iris, but without a usable XML document that does not produce a result.
    struct Case {
        const char* name;
        std::optional<std::string> origin;
        std::optional<std::string> model;
        std::optional<double> iris;
    };
    const std::vector<Case> cases{
        {"C0001.MP4", "embedded", "ILME-FX6V", 4.0},
        {"C0002.MP4", "embedded", "ILME-FX6V", 4.0},
        {"C0003.MP4", "sidecar", "FX3", 4.0},
        {"C0004.mov", "sidecar", "FX3", 4.0},
        {"C0005.MXF", "sidecar", "FX3", std::nullopt},
        {"C0006.MP4", "sidecar", "FX3", 4.0},
        {"C0007.MP4", std::nullopt, std::nullopt, std::nullopt},
        {"C0008.MP4", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto sony = read(at(c.name));
        ASSERT_EQ(sony.has_value(), c.origin.has_value()) << c.name;
        if (!sony) continue;
        EXPECT_EQ(sony->origin, c.origin) << c.name;
        EXPECT_EQ(sony->model_name, c.model) << c.name;
        EXPECT_EQ(sony->iris, c.iris) << c.name;
    }
}

// The limit is 4 MiB of payload, 4 x 1024 x 1024 = 4,194,304 bytes, and is itself still allowed;
// one byte more and the box is skipped. The test writes no XML beside the clip, so a value can
// come from inside the file alone.
TEST_F(SonyClips, AMetaBoxOverItsLimitIsPassedOver) {
    const std::string fx6 = nrt(fullBody);
    for (const std::size_t payload : {std::size_t(4'194'304), std::size_t(4'194'305)}) {
        std::string xml = fx6;
        // Padding with spaces after the document changes the size and nothing else, so both rounds
        // differ by a single byte.
        xml.resize(payload, ' ');
        write("C0001.MP4", box("meta", xml) + clip(""));
        const auto sony = read(at("C0001.MP4"));
        EXPECT_EQ(sony.has_value(), payload == 4'194'304) << payload;
    }
    // A meta box without the document is passed over for the next one.
    write("C0001.MP4", box("meta", std::string(64, 'x')) + box("meta", fx6) + clip(""));
    const auto sony = read(at("C0001.MP4"));
    ASSERT_TRUE(sony);
    EXPECT_EQ(sony->origin, "embedded");
    // A meta box past the end of the file ends the search inside the file.
    write("C0001.MP4", clip("") + u32be(0x7FFFFFFF) + "meta" + fx6);
    // The last box claims 0x7FFFFFFF bytes, far more than the file has. The complete document that
    // follows its header must not be used, and with nothing beside the clip the result is empty.
    EXPECT_FALSE(read(at("C0001.MP4")));
}

}  // namespace
}  // namespace kivo::sony
