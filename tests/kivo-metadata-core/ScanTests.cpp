/*
 * Checks how input paths turn into clips and in which order the scan reports its work. Names are
 * judged first, folders are walked into a sorted list, inputs are merged or rejected with a
 * reason, the files are cut into batches for exiftool, and scan_many runs the whole path. Its
 * callback receives the rejected inputs, the number found, the clips and a final count, in that
 * order. The ScanTree tests start from a directory tree built anew for each of them. No real
 * exiftool is needed: a test either names a program that does not exist or points KIVO_EXIFTOOL at
 * a fake before it scans.
 */
#include "kivo-metadata-core/src/scan.h"

#include "tests/kivo-metadata-core/ExtractorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kivo::scan {
namespace {

namespace fs = std::filesystem;
using kivo::testing::FakeExiftool;
using kivo::testing::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeFile;

// UTIME_OMIT leaves the access time alone and only the second entry, the modification time, is
// set. The ASSERT returns from this helper only; the test that called it goes on with the failure
// recorded.
void setModified(const fs::path& path, long long seconds, long nanoseconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A socket file at `path`, left behind by a socket closed at once.
void makeSocket(const fs::path& path) {
    // It is bind that creates the file, and closing the descriptor does not remove it, so an entry
    // of type socket stays in the tree.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path is a short fixed array, so a deep temporary directory can be too long for it. The
    // strict comparison leaves one byte for the terminating zero, which the {} above has already
    // put there.
    ASSERT_LT(text.size(), sizeof address.sun_path) << "socket path too long";
    text.copy(address.sun_path, text.size());
    // EXPECT and not ASSERT, so that the descriptor is closed even when bind fails.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Every kind of entry a card or a folder may hold, and what a scan of it takes.
class ScanTree : public ::testing::Test {
protected:
    // A.MOV and A.mov differ only in letter case, so the tree needs a file system that tells them
    // apart; on another one they would be one file and the seven clips expected below would be
    // six. The folder A next to them is there for the sort order.
    void SetUp() override {
        const fs::path& r = root_.path();
        for (const char* name : {"A.MOV", ".hidden.mov", "B.txt", ".cache/C.mov", "A/B.mov", "A.mov", "clips/D.mov",
                                 "upper.MXF", "x.braw", "noext", "trailing.", "empty/.keep"})
            write(r / name, "clip");
        fs::create_directory_symlink(r / "clips", r / "link-to-clips");
        fs::create_symlink(r / "clips/D.mov", r / "link-to-clip.mov");
        fs::create_symlink(r / "nowhere.mov", r / "broken.mov");
        fs::create_symlink("/dev/null", r / "null.mov");
        // Opening a FIFO for reading waits for a writer, so a walk that opened this entry to
        // inspect it would hang. It has to go by the type of the file.
        ASSERT_EQ(::mkfifo((r / "fifo.mov").c_str(), 0600), 0);
        makeSocket(r / "socket.mov");
    }

    // Names such as "clips/D.mov" come before their folder exists, so the parent is created first.
    // create_directories accepts a folder that is already there.
    static void write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        writeFile(path, bytes);
    }

    std::string at(const std::string& name) const { return (root_.path() / name).string(); }

    TempDir root_;
};

TEST(ScanNames, MediaByExtensionHiddenNeverAndPathsAsTheyAre) {
    struct Case {
        std::string path;
        bool media;
        std::string extension;
    };
    // The name alone decides, as none of these files exist. A hidden name is never media even when
    // it has the extension mov, and ".mov" is a name without an extension. A byte that is not
    // UTF-8 does no harm before the dot but leaves no extension when it stands after it. A slash
    // at the end is ignored.
    const std::vector<Case> cases{
        {"a.mov", true, "mov"},          {"dir/A.MOV", true, "MOV"},      {"x.Braw", true, "Braw"},
        {"a.m2ts", true, "m2ts"},        {"a.MPEG", true, "MPEG"},        {"a.txt", false, "txt"},
        {".mov", false, ""},             {"d/.hidden.mov", false, "mov"}, {"noext", false, ""},
        {"a.", false, ""},               {"a.mov.txt", false, "txt"},     {"a.txt.mov", true, "mov"},
        {"b\xFF.mov", true, "mov"},      {"a.m\xFFov", false, ""},        {"dir.mov/", true, "mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_media(c.path), c.media);
        EXPECT_EQ(extension(c.path), c.extension);
    }
}

TEST_F(ScanTree, WalkKeepsMediaFilesAndLinksToThemInComponentOrder) {
    // Hidden names, a link to a folder, a broken link, a FIFO, a socket and a link to a device are
    // left out; A/B.mov comes before A.MOV, which comes before A.mov.
    const std::vector<std::string> expected{at("A/B.mov"), at("A.MOV"), at("A.mov"), at("clips/D.mov"),
                                            at("link-to-clip.mov"), at("upper.MXF"), at("x.braw")};
    // Plain text order would put A.MOV before A/B.mov, since '.' is 0x2e and '/' is 0x2f. Compared
    // by components, the folder name "A" is a prefix of "A.MOV" and comes first.
    EXPECT_EQ(walk(root_.path().string()), expected);
    EXPECT_EQ(walk(at("link-to-clip.mov")), std::vector<std::string>{at("link-to-clip.mov")});
    // A file of another type, a FIFO and a missing path all give an empty list and no error. The
    // reason is worked out by collect.
    EXPECT_TRUE(walk(at("B.txt")).empty());
    EXPECT_TRUE(walk(at("fifo.mov")).empty());
    EXPECT_TRUE(walk(at("absent")).empty());
    EXPECT_EQ(walk(at("link-to-clips")), std::vector<std::string>{at("link-to-clips/D.mov")})
        << "a link given as the root is followed";
}

TEST_F(ScanTree, CollectRejectsInputsByReasonAndTakesEachFileOnce) {
    // The folder "clips" comes before clips/D.mov, so the file is already taken when its own input
    // is reached. The results follow the order of the inputs and are not sorted: clips/D.mov stays
    // ahead of A.MOV.
    const Collected c = collect({at("missing.mov"), at("B.txt"), at("empty"), at("clips"), at("clips/D.mov"),
                                 at("fifo.mov"), at("null.mov"), at("broken.mov"), at("A.MOV")});
    EXPECT_EQ(c.files, (std::vector<std::string>{at("clips/D.mov"), at("A.MOV")}))
        << "a file collected before is not taken again, and its input is not rejected";
    struct Expected {
        std::string path, reason;
    };
    // B.txt fails by its name. fifo.mov and null.mov have a fitting name but are not regular
    // files, so they count as "no_media". A broken link is "missing" because its target does not
    // exist.
    const std::vector<Expected> rejected{{at("missing.mov"), "missing"}, {at("B.txt"), "unsupported_type"},
                                         {at("empty"), "no_media"},      {at("fifo.mov"), "no_media"},
                                         {at("null.mov"), "no_media"},   {at("broken.mov"), "missing"}};
    ASSERT_EQ(c.rejected.size(), rejected.size());
    for (std::size_t i = 0; i < rejected.size(); ++i) {
        EXPECT_EQ(c.rejected[i].path, rejected[i].path);
        EXPECT_EQ(c.rejected[i].reason, rejected[i].reason) << rejected[i].path;
    }
}

TEST_F(ScanTree, WithoutExiftoolEveryClipSaysSoAndTheEventsComeInOrder) {
    // With the variable unset, an exiftool set in the environment of the test run cannot take the
    // place of the missing one named below.
    ScopedEnv noVariable("KIVO_EXIFTOOL", std::nullopt);
    setModified(at("A.MOV"), 1'700'000'000, 123'456'789);
    setModified(at("upper.MXF"), -5, 0);
    writeFile(at("x.braw"), std::string(70000, 'x'));

    std::vector<Progress> events;
    const auto clips = scan_many({at("missing.mov"), root_.path().string()},
                                 [&](const Progress& p) { events.push_back(p); }, {at("no-exiftool-here")});
    ASSERT_EQ(clips.size(), 7u);
    // One rejected input, one count, seven clips and the closing event make ten.
    ASSERT_EQ(events.size(), 1u + 1u + 7u + 1u);
    EXPECT_EQ(std::get<progress::Rejected>(events[0]).input.reason, "missing");
    EXPECT_EQ(std::get<progress::Found>(events[1]).count, 7u);
    // The first two events are the rejection and the count, so the event at 2 + i belongs to clip
    // i.
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const auto& clip = std::get<progress::Clip>(events[2 + i]).clip;
        EXPECT_EQ(clip.path, clips[i].path);
        EXPECT_FALSE(clip.ok);
        EXPECT_EQ(clip.error, "exiftool not found");
        EXPECT_TRUE(clip.tags.empty());
        EXPECT_TRUE(clip.readers.empty());
        // Without tags every field but the file size is unavailable, and only "tint" says why.
        ASSERT_EQ(clip.fields.size(), 24u);
        // Stops before the last field, file_size, which has a value even without tags because it
        // comes from the file itself.
        for (std::size_t f = 0; f + 1 < clip.fields.size(); ++f) {
            EXPECT_FALSE(clip.fields[f].value) << clip.fields[f].id;
            EXPECT_EQ(clip.fields[f].note.has_value(), clip.fields[f].id == "tint") << clip.fields[f].id;
        }
        EXPECT_EQ(clip.fields.back().id, "file_size");
        std::string lowerExt = clip.ext;
        // tolower is undefined for a negative char, hence the cast. The clip keeps its extension
        // as written, "MOV", while the note of file_size has it in lower case.
        for (char& c : lowerExt) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(clip.fields.back().note, lowerExt);
        ASSERT_TRUE(clip.motion);
        EXPECT_EQ((*clip.motion)["notes"], nlohmann::json::array({"none_detected"}));
    }
    const auto& done = std::get<progress::Done>(events.back());
    EXPECT_EQ(done.clips, 7u);
    EXPECT_EQ(done.errors, 7u);

    // The indexes follow the order the walk test expects: A.MOV is 1, upper.MXF is 5 and x.braw is
    // 6.
    const auto& a = clips[1];
    EXPECT_EQ(a.path, at("A.MOV"));
    EXPECT_EQ(a.dir, root_.path().string());
    EXPECT_EQ(a.name, "A.MOV");
    EXPECT_EQ(a.ext, "MOV");
    EXPECT_EQ(a.size, 4u);
    // Seconds and nanoseconds are joined into one number: 1'700'000'000 times 10^9 plus
    // 123'456'789. The time of -5 seconds set on upper.MXF is reported as 0 and does not wrap
    // round to a huge value.
    EXPECT_TRUE(a.mtime_ns == static_cast<unsigned __int128>(1'700'000'000'123'456'789ULL));
    EXPECT_TRUE(clips[5].mtime_ns == 0) << "a time before the epoch";
    EXPECT_EQ(clips[6].size, 70000u);
    // 70000 bytes are about 0.07 MB, which rounds to 0.1 with one decimal.
    EXPECT_EQ(clips[6].fields.back().value, "0.1 MB");
    EXPECT_EQ(a.fields.back().note, "mov");
}

TEST(Scan, NoMediaFilesStartNoExiftool) {
    FakeExiftool fake;
    ScopedEnv variable("KIVO_EXIFTOOL", fake.program());
    TempDir empty;
    std::vector<Progress> events;
    // An empty result still sends the full frame of events, the count and the closing one with
    // zeros, so a listener can rely on the end being reported. The fake notes its calls, and none
    // may be there.
    const auto clips = scan_many({empty.path().string()}, [&](const Progress& p) { events.push_back(p); });
    EXPECT_TRUE(clips.empty());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<progress::Rejected>(events[0]).input.reason, "no_media");
    EXPECT_EQ(std::get<progress::Found>(events[1]).count, 0u);
    EXPECT_EQ(std::get<progress::Done>(events[2]).clips, 0u);
    EXPECT_EQ(std::get<progress::Done>(events[2]).errors, 0u);
    EXPECT_TRUE(fake.calls().empty());
}

TEST(Scan, AFileExiftoolLeftOutOrFailedIsAClipWithItsError) {
    FakeExiftool fake;
    ScopedEnv variable("KIVO_EXIFTOOL", fake.program());
    TempDir dir;
    for (const char* name : {"a.mov", "b.mov"}) writeFile(dir / name, "x");
    const std::string a = (dir / "a.mov").string();
    // The fake answers the numeric and the printed request separately, and both leave out b.mov.
    // That file must become a clip with an error of its own while a.mov stays good.
    fake.set("numeric", R"([{"SourceFile":")" + a + R"(","File:FileType":"MOV"}])");
    fake.set("printed", R"([{"SourceFile":")" + a + R"(","File:FileType":"MOV"}])");
    auto clips = scan_many({dir.path().string()});
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_TRUE(clips[0].ok);
    EXPECT_EQ(clips[0].readers, std::vector<std::string>{"exiftool"});
    // The two answers are merged into one tag, with the printed form beside the raw one, and
    // SourceFile is not counted as a tag.
    ASSERT_EQ(clips[0].tags.size(), 1u);
    EXPECT_EQ(clips[0].tags[0].printed, "MOV");
    EXPECT_FALSE(clips[1].ok);
    EXPECT_EQ(clips[1].error, "no result for file");

    // Now the numeric request gives neither output nor an error text. Whether a clip failed has to
    // be read from ok, since the error may be an empty string.
    fake.set("numeric", "", "");
    clips = scan_many({dir.path().string()});
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_FALSE(clips[0].ok);
    EXPECT_EQ(clips[0].error, "") << "an empty error text is still an error";
}

TEST(ScanBatches, SixteenAtATimeAndNeverTwoFilesExiftoolPrintsAlike) {
    auto files = [](const std::string& prefix, int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(100 + i) + ".mov");
        return names;
    };
    auto sizes = [](const std::vector<std::vector<std::string>>& cut) {
        std::vector<std::size_t> out;
        for (const auto& batch : cut) out.push_back(batch.size());
        return out;
    };
    // Seventeen is one more than a batch holds, so the last file starts a second one.
    const std::vector<std::string> seventeen = files("c", 17);
    EXPECT_EQ(sizes(batches(seventeen)), (std::vector<std::size_t>{16, 1}));
    EXPECT_TRUE(batches({}).empty());

    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::size_t> sizes;
    };
    // Bytes that are not UTF-8 come out as question marks, so a batch ends before a file whose
    // printed name it already holds. In the second case c\xfe.mov prints like c?.mov and starts a
    // batch that d.mov then joins. In the third, the two bytes of the cut-off sequence look like
    // \xff\xff, but not like the single \xff.
    const std::vector<Case> cases{
        {"two bytes that are not UTF-8", {"c\xfe.mov", "c\xff.mov"}, {1, 1}},
        {"a literal question mark and a byte that is not UTF-8", {"c?.mov", "c\xfe.mov", "d.mov"}, {1, 2}},
        {"a cut-off sequence and two lone bytes", {"c\xe2\x82.mov", "c\xff.mov", "c\xff\xff.mov"}, {2, 1}},
        {"letter case alone keeps one batch", {"a.mov", "A.MOV"}, {2}},
        {"a valid U+FFFD and a lone byte", {"c\xef\xbf\xbd.mov", "c\xff.mov"}, {1, 1}},
    };
    for (const auto& c : cases) {
        const auto cut = batches(c.files);
        EXPECT_EQ(sizes(cut), c.sizes) << c.name;
        std::vector<std::string> order;
        // Joining the batches again must give back the input, which shows that no file was lost,
        // doubled or moved to avoid a clash.
        for (const auto& batch : cut) order.insert(order.end(), batch.begin(), batch.end());
        EXPECT_EQ(order, c.files) << c.name << ": the files keep their order";
    }
}

}  // namespace
}  // namespace kivo::scan
