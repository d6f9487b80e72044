// The Canon reader: "cndm" samples built byte by byte, alone and inside real files.
#include "kivo-metadata-core/src/cndm.h"

#include "tests/kivo-metadata-core/BoxBuilder.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace kivo::cndm {
namespace {

using namespace kivo::testing;
using testsupport::TempDir;

boxes::Bytes canonBytes(const std::string& s) {
    return boxes::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// For the cases that write their own length bytes after the 16-byte key, where cndmPacket would
// write correct ones.
const std::string key = std::string("\x06\x0E\x2B\x34", 4) + std::string(12, '\x02');
// An item carries its code only when tag and label agree: 0xe211 with a label of kind 1 is a
// curve, 0xe212 with kind 2 a gamut.
const std::string curve7 = cndmItem(0xe211, cndmLabel(1, 7));
const std::string gamut2 = cndmItem(0xe212, cndmLabel(2, 2));

// Gives the parse result an equality, so a whole result can be compared with a braced list such as
// {7, {}}, where {} means that the code is absent.
struct Codes {
    std::optional<int> curve;
    std::optional<int> gamut;
    bool operator==(const Codes&) const = default;
};

Codes codesOf(const CanonColour& c) {
    Codes codes;
    if (c.curve) codes.curve = *c.curve;
    if (c.gamut) codes.gamut = *c.gamut;
    return codes;
}

TEST(CanonSample, CodesComeFromLabelledItemsOfTheFirstRunOfPackets) {
    std::string wrongByte10 = cndmLabel(1, 7);
    wrongByte10[10] = '\x01';
    struct Case {
        const char* name;
        std::string bytes;
        Codes codes;
    };
    // An item is a 2-byte tag, a 2-byte length and its value, and only a value of exactly 16 bytes
    // is taken as a label. In the overrunning case the second item claims 200 bytes where 16
    // follow: it is dropped, but curve 7 read before it stays. For BER 0x81 one length byte
    // follows, here 20 = 2 + 2 + 16. With 0x84 four follow, and a length beyond the sample is cut
    // to its end. In the "first run" case the two bytes "xx" break the run, so the curve behind
    // them is not reached.
    const std::vector<Case> cases{
        {"curve and gamut", cndmPacket(curve7 + gamut2), {7, 2}},
        {"bytes ahead of the first packet", "junk" + cndmPacket(curve7 + gamut2), {7, 2}},
        {"a later item replaces an earlier one", cndmPacket(cndmItem(0xe211, cndmLabel(1, 2)) + curve7), {7, {}}},
        {"two packets in a run", cndmPacket(curve7) + cndmPacket(gamut2), {7, 2}},
        {"item of 15 bytes", cndmPacket(cndmItem(0xe211, cndmLabel(1, 7).substr(0, 15))), {}},
        {"item of 17 bytes", cndmPacket(cndmItem(0xe211, cndmLabel(1, 7) + '\0')), {}},
        {"label byte 10 not 00", cndmPacket(cndmItem(0xe211, wrongByte10)), {}},
        {"curve tag with a gamut label", cndmPacket(cndmItem(0xe211, cndmLabel(2, 7))), {}},
        {"item running past its packet", cndmPacket(curve7 + u16be(0xe212) + u16be(200) + cndmLabel(2, 2)), {7, {}}},
        {"BER 0x81", key + "\x81" + char(curve7.size()) + curve7, {7, {}}},
        {"BER 0x84 FF FF FF FF reaches the end", key + "\x84\xFF\xFF\xFF\xFF" + curve7 + gamut2, {7, 2}},
        {"BER 0x84 cut short", key + "\x84\xFF\xFF", {}},
        {"BER 0x80 ends the parse", key + "\x80" + curve7, {}},
        {"BER 0x85 ends the parse", key + "\x85" + std::string(5, '\0') + curve7, {}},
        {"only the first run of packets", cndmPacket("") + "xx" + cndmPacket(curve7), {}},
        {"no packet", "no packet in here at all", {}},
        {"key at the very end", "ab" + key.substr(0, 4), {}},
        {"three bytes", "\x06\x0E\x2B", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codesOf(parse_sample(canonBytes(c.bytes))), c.codes) << c.name;
        seedCorpus("cndm_sample", c.name, c.bytes);
    }
}

// Curves and gamuts have separate tables: 2 has a name in both, and 7 is known only as a curve. An
// unknown code gives no name at all.
TEST(CanonSample, NamesOfTheKnownCodes) {
    EXPECT_EQ(curve_name(2), "Canon Log 2");
    EXPECT_EQ(curve_name(7), "Canon Log 3");
    EXPECT_EQ(gamut_name(2), "Cinema Gamut");
    EXPECT_FALSE(curve_name(3));
    EXPECT_FALSE(gamut_name(1));
    EXPECT_FALSE(gamut_name(7));
}

// A file of tracks whose tables `tables` makes from the offset of the media; `media` holds the samples.
std::optional<Codes> readFile(const std::string& media, const std::function<std::string(std::uint64_t)>& tracks,
                              const std::string& corpusName = "") {
    TempDir dir;
    // The tables hold absolute file offsets, which are known only once the layout is fixed, so
    // mediaFile calls back with the position of the media to have the "moov" made.
    const std::string bytes = mediaFile(media, [&](std::uint64_t at) { return box("moov", tracks(at)); });
    if (!corpusName.empty()) seedCorpus("quicktime", "cndm-" + corpusName, bytes);
    testsupport::writeFile(dir / "clip.mov", bytes);
    const auto colour = read((dir / "clip.mov").string());
    // The outer optional says whether a sample was read at all. An empty Codes inside it means
    // that a sample was read but held neither code, and the tests tell the two apart.
    if (!colour) return std::nullopt;
    return codesOf(*colour);
}

TEST(CanonFile, TheFirstSampleOfTheFirstCndmTrackIsRead) {
    const std::string sample = cndmPacket(curve7 + gamut2);
    const std::string other = cndmPacket(cndmItem(0xe211, cndmLabel(1, 2)));
    // A track with a single sample. The caller chooses the chunk table, so the same track can be
    // tried with stco and co64.
    const auto cndmTrack = [](const std::string& chunk, std::uint32_t size) {
        return track("meta", stsd("cndm") + chunk + stsz(size));
    };
    const auto size = std::uint32_t(sample.size());

    // The "avc1" track comes first and has to be passed over, its offset of 0 included.
    EXPECT_EQ(readFile(sample, [&](auto at) { return track("vide", stsd("avc1") + stco(1, 0) + stsz(1)) +
                                                     cndmTrack(stco(1, std::uint32_t(at)), size); },
                       "plain"),
              (Codes{7, 2}));
    EXPECT_EQ(readFile(sample, [&](auto at) { return cndmTrack(co64(1, at), size); }, "co64"), (Codes{7, 2}));
    // An empty stco is not made good by a co64 beside it: the next track is read.
    EXPECT_EQ(readFile(sample + other,
                       [&](auto at) {
                           // The first track has an stco with no entries, and its co64 points at
                           // the sample with curve 7. The second track points just behind that
                           // sample, at the one with curve 2. Getting 2 and no gamut shows which
                           // track was read.
                           return box("trak", box("mdia", box("minf", box("stbl", stsd("cndm") + stco(0, 0) +
                                                                                      co64(1, at) + stsz(size))))) +
                                  cndmTrack(stco(1, std::uint32_t(at + sample.size())), std::uint32_t(other.size()));
                       },
                       "empty-stco"),
              (Codes{2, {}}));
    // A sample with no packet still is a result, with neither code.
    EXPECT_EQ(readFile("nothing", [&](auto at) { return cndmTrack(stco(1, std::uint32_t(at)), 7); }, "no-packet"),
              Codes{});
    EXPECT_FALSE(readFile(sample, [&](auto) { return cndmTrack(stco(1, 0xFFFFFF00u), size); }, "sample-past-end"));
    // Adding the sample size to this offset in 64 bits wraps to the size less 16, a small number
    // that would pass a plain comparison with the file size.
    EXPECT_FALSE(readFile(sample, [&](auto) { return cndmTrack(co64(1, 0xFFFFFFFFFFFFFFF0ull), size); }, "co64-wraps"));
    EXPECT_FALSE(readFile(sample, [&](auto at) { return cndmTrack(stco(1, std::uint32_t(at)), 0); }, "size-0"));
    // The handler is still "meta", but the sample entry is "cndx", and it is the entry type that
    // has to match.
    EXPECT_FALSE(readFile(sample, [&](auto at) { return track("meta", stsd("cndx") + stco(1, std::uint32_t(at)) +
                                                                         stsz(size)); }));
}

TEST(CanonFile, ASampleOfOneMebibyteIsReadAndOneByteMoreIsNot) {
    for (const std::uint32_t size : {1'048'576u, 1'048'577u}) {
        // Padding with zeros after the packet leaves the labelled item at the front in both
        // rounds, so only the length of the sample decides the result.
        std::string sample = cndmPacket(curve7);
        sample.resize(size, '\0');
        const auto codes = readFile(sample, [&](auto at) {
            return track("meta", stsd("cndm") + stco(1, std::uint32_t(at)) + stsz(0, size));
        });
        EXPECT_EQ(codes.has_value(), size == 1'048'576u) << size;
    }
}

}  // namespace
}  // namespace kivo::cndm
