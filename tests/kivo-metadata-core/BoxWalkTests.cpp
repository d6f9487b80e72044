// The box walk shared by the QuickTime readers, on built bytes and real files.
#include "kivo-metadata-core/src/boxes.h"

#include "tests/kivo-metadata-core/BoxBuilder.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace kivo::boxes {
namespace {

namespace fs = std::filesystem;
using namespace kivo::testing;
using testsupport::TempDir;

Bytes bytesOf(const std::string& s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::vector<std::string> typesOf(const std::string& bytes) {
    std::vector<std::string> types;
    Children children(bytesOf(bytes));
    while (const auto b = children.next()) types.emplace_back(b->type, 4);
    return types;
}

// A box that cannot be trusted does not raise an error: the walk just stops, and boxes already
// given stay valid. Each damaged case therefore puts an intact "free" box first and expects
// exactly that one back.
TEST(BoxWalk, ChildrenEndAtTheFirstBoxThatClaimsTooMuchOrTooLittle) {
    const std::string free = box("free", "ab");
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> types;
    };
    // In the wrapping case the bad box starts at byte 10, after the 8-byte header and two bytes of
    // "free". Added in 64 bits, 10 + 0xFFFFFFFFFFFFFFF8 gives 2, which looks like an end inside
    // the data, so comparing start plus size with the length would let it through. The sizes 15
    // and 7 are each one below their header lengths of 16 and 8. In the size-0 case the second
    // "free" is payload of "mdat" and must not be listed.
    const std::vector<Case> cases{
        {"plain", free + box("skip", ""), {"free", "skip"}},
        {"size-1 form", box64("moov", "xyz") + free, {"moov", "free"}},
        {"size-0 form reaches the end", free + box0("mdat", "abc" + free), {"free", "mdat"}},
        {"64-bit size that would wrap", free + u32be(1) + "wrap" + u64be(0xFFFFFFFFFFFFFFF8ull) + free, {"free"}},
        {"64-bit size below its header", free + u32be(1) + "tiny" + u64be(15) + free, {"free"}},
        {"size below its header", free + u32be(7) + "tiny" + free, {"free"}},
        {"size past the end", free + u32be(100) + "long" + "abc", {"free"}},
        {"size-1 form without its size", free + u32be(1) + "part" + "abc", {"free"}},
        {"header cut short", free + "abcdefg", {"free"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(typesOf(c.bytes), c.types) << c.name;
        // The bytes become the payload of a well-formed "moov", so the damage sits among its
        // children and not at the top level of the file.
        seedCorpus("quicktime", std::string("walk-") + c.name, box("ftyp", "") + box("moov", c.bytes));
    }

    // Payload bounds: after the 16-byte header of the size-1 form, to the end for size 0.
    const std::string bytes = box64("moov", "xyz") + box0("mdat", "abcd");
    Children children(bytesOf(bytes));
    const auto moov = children.next();
    const auto mdat = children.next();
    ASSERT_TRUE(moov && mdat);
    EXPECT_EQ(moov->start, 16u);
    EXPECT_EQ(moov->end, 19u);
    // The first box ends at 19, which is 16 + 3. The second starts there with a plain 8-byte
    // header, so its payload runs from 27 to 31, the end of the string.
    EXPECT_EQ(mdat->start, 27u);
    EXPECT_EQ(mdat->end, bytes.size());
    EXPECT_FALSE(children.next());
}

TEST(BoxWalk, FindGivesThePayloadOfTheFirstMatch) {
    const std::string bytes = box("free", "1") + box("stco", "first") + box("stco", "second");
    const auto found = find(bytesOf(bytes), "stco");
    ASSERT_TRUE(found);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->data()), found->size()), "first");
    EXPECT_FALSE(find(bytesOf(bytes), "STCO")) << "types compare exactly";
    // A size of 3 is below the 8-byte header, so the walk ends before this box is given and its
    // matching type does not count.
    EXPECT_FALSE(find(bytesOf(box("free", "") + u32be(3) + "stco"), "stco"));
}

class MovieFile : public ::testing::Test {
protected:
    std::optional<std::vector<std::uint8_t>> movieOf(const std::string& bytes) {
        testsupport::writeFile(path(), bytes);
        return readMovie();
    }
    // Kept apart from movieOf so that a test can shape the file itself before it is read. A file
    // that cannot be opened and a file without a readable movie both come back as nullopt.
    std::optional<std::vector<std::uint8_t>> readMovie() {
        const auto file = open_regular(path().c_str());
        if (!file) return std::nullopt;
        return read_movie(file->fd.get(), file->size);
    }
    fs::path path() const { return dir_ / "clip.mov"; }

    // GoogleTest builds a new fixture object for each test, so tests do not share this folder.
    // Within one test every case overwrites the same clip.mov.
    TempDir dir_;
};

TEST_F(MovieFile, TheFirstMovieIsReadInEachSizeFormAndHostileHeadersGiveNothing) {
    const std::string ftyp = box("ftyp", "isom");
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> movie;
    };
    // Only the payload is expected back, without the header. A bad box ahead of the movie ends the
    // search, even when an intact "moov" follows it. A "moov" inside an "mdat" of size 0 is
    // payload of that box, not a top-level movie.
    const std::vector<Case> cases{
        {"32-bit size", ftyp + box("moov", "first") + box("moov", "second"), "first"},
        {"64-bit size", ftyp + box64("moov", "wide"), "wide"},
        {"size 0 to the end", ftyp + box0("moov", "rest"), "rest"},
        {"first box of size 0 is not a movie", box0("mdat", box("moov", "hidden")), std::nullopt},
        {"no movie", ftyp + box("free", "x"), std::nullopt},
        {"wrapping size ahead of the movie", ftyp + u32be(1) + "wrap" + u64be(0xFFFFFFFFFFFFFFF0ull) + box("moov", "x"),
         std::nullopt},
        {"size below its header", ftyp + u32be(4) + "free" + box("moov", "x"), std::nullopt},
        {"64-bit size cut short", ftyp + u32be(1) + "moov" + "abc", std::nullopt},
        {"movie past the end of the file", ftyp + u32be(0x10000000) + "moov" + std::string(280, 'm'), std::nullopt},
        {"64-bit movie past the end", ftyp + u32be(1) + "moov" + u64be(0x7FFFFFFFFFFFFFFFull) + "x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto movie = movieOf(c.bytes);
        if (c.movie) {
            // ASSERT leaves the test here when there is no movie, so the optional is not
            // dereferenced empty on the next line.
            ASSERT_TRUE(movie) << c.name;
            EXPECT_EQ(std::string(movie->begin(), movie->end()), *c.movie) << c.name;
        } else {
            EXPECT_FALSE(movie) << c.name;
        }
        seedCorpus("quicktime", std::string("top-") + c.name, c.bytes);
    }
}

TEST_F(MovieFile, AMovieOfTheLimitIsReadAndOneByteMoreIsNot) {
    for (const std::uint64_t payload : {movie_limit, movie_limit + 1}) {
        // A sparse file: only the header is written.
        testsupport::writeFile(path(), u32be(std::uint32_t(8 + payload)) + "moov");
        // Growing the file to the size named in the header makes the box fit exactly. Without it
        // both sizes would be refused for running past the end, and the limit itself would not be
        // tested.
        ASSERT_EQ(::truncate(path().c_str(), static_cast<off_t>(8 + payload)), 0);
        const auto movie = readMovie();
        EXPECT_EQ(movie.has_value(), payload == movie_limit) << payload;
        if (movie) {
            EXPECT_EQ(movie->size(), payload);
        }
    }
}

TEST_F(MovieFile, OnlyARegularFileIsOpened) {
    EXPECT_FALSE(open_regular(dir_.path().c_str()));
    // A character device opens for reading without an error, so a successful open alone is not
    // enough to accept a path.
    EXPECT_FALSE(open_regular("/dev/zero"));
    EXPECT_FALSE(open_regular((dir_ / "missing.mov").c_str()));
    testsupport::writeFile(path(), "1234");
    const auto file = open_regular(path().c_str());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 4u);
}

TEST(ReadAt, ReadsOnlyWhatLiesInsideTheFile) {
    TempDir dir;
    testsupport::writeFile(dir / "f", "0123456789");
    const auto file = open_regular((dir / "f").c_str());
    ASSERT_TRUE(file);
    const int fd = file->fd.get();
    // The arguments after the descriptor are file size, offset and count. 6 + 4 = 10 touches the
    // end exactly and is allowed, while 7 + 4 = 11 is not. Offset 11 is refused even for a count
    // of 0.
    EXPECT_EQ(read_at(fd, 10, 6, 4), (std::vector<std::uint8_t>{'6', '7', '8', '9'}));
    EXPECT_FALSE(read_at(fd, 10, 7, 4));
    EXPECT_FALSE(read_at(fd, 10, 11, 0));
    EXPECT_FALSE(read_at(fd, 10, 0xFFFFFFFFFFFFFFFFull, 4)) << "an offset beyond off_t";
    // 8 + 0xFFFFFFFFFFFFFFFE is 6 in 64 bits, which would seem to lie inside the ten bytes, so the
    // bounds test must not rest on that sum.
    EXPECT_FALSE(read_at(fd, 10, 8, 0xFFFFFFFFFFFFFFFEull)) << "a count that would wrap the end";
}

}  // namespace
}  // namespace kivo::boxes
