/*
 * Checks how a source gets its identity, and how checkpoints are judged on loading, encoded and
 * put on disk. The load tests share one path: a JSON checkpoint that fits a fixed identity is
 * changed, written as offload_checkpoint.json in a temporary folder, loaded, and its outcome
 * turned into a short text for an exact comparison. Save failures are brought about by replacing
 * single functions of the SaveIO handed to the store, while the rest works on real files. The
 * fixed identity and the fixed checkpoint must be changed together, or the load tests fail for the
 * wrong reason.
 */
#include "Tallyport/engine/destination/Checkpoint.h"

#include "platform/Fd.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tallyport;
using nlohmann::json;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Both have the shape the xxhash64 model accepts, 16 lower-case hex digits, yet differ. A test
// that puts one in place of the other therefore meets a mismatch, not a malformed hash. The same
// texts are written out again in trustedCheckpoint().
const std::string proofXX1 = "0123456789abcdef";
const std::string proofXX2 = "fedcba9876543210";

// Must agree with the source_identity object in trustedCheckpoint() field by field. The digest is
// 64 times 'a', not computed from a listing: loading compares the identity it is given with the
// stored one.
SourceIdentity jobIdentity() {
    return SourceIdentity{{"/media/ana/CARD"}, {"1234-ABCD"}, std::string(64, 'a'), 3};
}

// A checkpoint that the job of jobIdentity() trusts as it stands.
json trustedCheckpoint() {
    // The raw string is closed and reopened around the digest so that the 64 characters can be
    // built in code. A003.MOV failed, so it has neither stamp nor proof, while "sarit" needs a
    // proof just as "ok" does: the table of faults below relies on both.
    return json::parse(R"({
      "schema": 3, "source": "/media/ana/CARD", "folder_name": "Job", "verification_model": "xxhash64",
      "completed": false,
      "files": {"A001.MOV": "ok", "A002.MOV": "sarit", "A003.MOV": "fail"},
      "total_files": 3,
      "source_identity": {"roots": ["/media/ana/CARD"], "volumes": ["1234-ABCD"],
                          "manifest_digest": ")" + std::string(64, 'a') + R"(", "file_count": 3},
      "file_stamps": {"A001.MOV": "10:1", "A002.MOV": "20:2"},
      "file_proofs": {"A001.MOV": {"source": "0123456789abcdef", "destination": "0123456789abcdef", "verdict": "checksum"},
                      "A002.MOV": {"source": "fedcba9876543210", "destination": "fedcba9876543210", "verdict": "checksum"}}
    })");
}

// Folds the three outcomes of a load into one text that a test can compare whole. "none" (nothing
// there to judge) stays apart from "rejected" (something was read and refused), and a rejection
// carries its reason word for word.
std::string describe(const CheckpointStore::LoadResult& r) {
    if (std::holds_alternative<std::monostate>(r)) return "none";
    if (const auto* rejected = std::get_if<CheckpointStore::Rejected>(&r)) return "rejected: " + rejected->reason;
    return "loaded";
}

}  // namespace

TEST(SourceIdentity, DigestOfASmallListingIsAKnownAnswer) {
    // Given out of order; "e\u0301.mov" is decomposed and sorts by its composed form, after "a.mov".
    const std::vector<FileEntry> files{
        {"/c/DCIM/A002.MOV", "DCIM/A002.MOV", 0, -5},
        {"/c/DCIM/A001.MOV", "DCIM/A001.MOV", 1000, 1700000000000000},
        {"/c/Zed.mov", "Zed.mov", 7, 1},
        {"/c/e\xCC\x81.mov", "e\xCC\x81.mov", 3, 2},
        {"/c/a.mov", "a.mov", 1, 3},
    };
    // A002.MOV carries a zero and a negative number, so the fixed answer also covers how such
    // values are written into the digest.
    EXPECT_EQ(SourceIdentity::manifestDigestOf(files),
              "8e5088e63814e4fdf15967119c07d597c577d87f3c1f64b6cb5bfaacb20b36c9");
    // The same digest is expected again in the compute() test below, where the listing has the
    // same relative path and numbers.
    EXPECT_EQ(SourceIdentity::manifestDigestOf({{"/c/DCIM/A001.MOV", "DCIM/A001.MOV", 1000, 1700000000000000}}),
              "14fd09e205c968293f0ddec39b11409407a67bcb642f6a2229179a9870cd5424");
    // An empty listing is not an error: its digest is the well-known SHA-256 of no bytes at all.
    EXPECT_EQ(SourceIdentity::manifestDigestOf({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Three entries share one path once composed, those under /c, /d and /e. Without a further rule
// their order would follow the listing and the digest would change from run to run. Ordered by
// full path they come as 5, 4, 6, whatever order they are given in.
TEST(SourceIdentity, HostileNamesGiveTheKnownDigestInAnyOrder) {
    // Bad bytes order as U+FFFD, ties to a real U+FFFD broken by the raw bytes; one path composed
    // on one card and decomposed on another is one path, ordered by the full paths; letter case
    // is kept apart. The digest is stored in checkpoints: it may never change.
    std::vector<FileEntry> files{
        {"/c/b.mov", "b.mov", 1, 1},
        {"/c/a\xFF.mov", "a\xFF.mov", 2, 2},
        {"/c/a\xEF\xBF\xBD.mov", "a\xEF\xBF\xBD.mov", 3, 3},
        {"/d/e\xCC\x81.mov", "e\xCC\x81.mov", 4, 4},
        {"/c/\xC3\xA9.mov", "\xC3\xA9.mov", 5, 5},
        {"/e/\xC3\xA9.mov", "\xC3\xA9.mov", 6, 6},
        {"/c/Zed.mov", "Zed.mov", 7, 7},
        {"/c/zed.mov", "zed.mov", 8, 8},
        {"/c/DCIM/a001.MOV", "DCIM/a001.MOV", 9, 9},
        {"/c/DCIM/A001.MOV", "DCIM/A001.MOV", 10, 10},
        {"/c/\xC0\xAF.mov", "\xC0\xAF.mov", 11, 11},
    };
    const std::string known = "7d1e73865f565149dfc9580617fdb1fd8a02bb3859b371900f1a5569276fdb89";
    EXPECT_EQ(SourceIdentity::manifestDigestOf(files), known);
    std::reverse(files.begin(), files.end());
    EXPECT_EQ(SourceIdentity::manifestDigestOf(files), known);
    // Moves the first four entries to the end, a third order that is neither the listing nor its
    // mirror image, so ties that happen to survive a reversal are caught too.
    std::rotate(files.begin(), files.begin() + 4, files.end());
    EXPECT_EQ(SourceIdentity::manifestDigestOf(files), known);
}

// The two sources are one folder reached by two spellings, which shows what is resolved (the
// roots) and what is passed on untouched (the path whose volume is asked for).
TEST(SourceIdentity, ComputeTakesCanonicalRootsAndVolumesAsGiven) {
    TempDir tmp;
    fs::create_directories(tmp / "card/DCIM");
    fs::create_symlink(tmp / "card", tmp / "link");
    std::vector<std::string> asked;
    // Answers by the spelling of the path, not by the folder behind it, and records each question.
    // Had the path been resolved before the call, "link/" would never be seen and both answers
    // would be ABCD-1234.
    const auto volumeOf = [&asked](const std::string& path) {
        asked.push_back(path);
        return path.ends_with("link/") ? std::string("?") : std::string("ABCD-1234");
    };
    // "x" stands where a full path normally does and names nothing in the temporary folder: the
    // digest and the count come from the listing handed in, not from the disk.
    const std::vector<FileEntry> files{{"x", "DCIM/A001.MOV", 1000, 1700000000000000}};
    const std::string viaLink = (tmp / "link/").string();
    const std::string direct = (tmp / "card").string();
    const auto identity = SourceIdentity::compute({viaLink, direct}, files, volumeOf);
    // The link and the folder resolve to the same path, and both stay in the list. Roots and
    // volumes run in parallel, one of each per source, so dropping the duplicate would shift the
    // volumes against their roots.
    EXPECT_EQ(identity.roots, (std::vector<std::string>{fs::canonical(tmp / "card").string(),
                                                        fs::canonical(tmp / "card").string()}));
    EXPECT_EQ(identity.volumes, (std::vector<std::string>{"?", "ABCD-1234"}));
    EXPECT_EQ(asked, (std::vector<std::string>{viaLink, direct}));
    EXPECT_EQ(identity.fileCount, 1);
    // The known answer for this one file, although its full path is "x" here and
    // "/c/DCIM/A001.MOV" there: the full path does not enter the digest.
    EXPECT_EQ(identity.manifestDigest, "14fd09e205c968293f0ddec39b11409407a67bcb642f6a2229179a9870cd5424");

    // The same sources in another order are another identity; an unreadable volume on both
    // runs still matches.
    EXPECT_FALSE(SourceIdentity::compute({direct, viaLink}, files, volumeOf).sameAs(identity));
    // In the swapped run above, the roots are equal, as both resolve to the card's folder. It is
    // the volumes, ABCD-1234 before "?" instead of after it, that make the identity differ.
    EXPECT_TRUE(SourceIdentity::compute({viaLink, direct}, files, volumeOf).sameAs(identity));
    // The real volume layer answers for a folder on this machine, "?" at worst.
    EXPECT_FALSE(SourceIdentity::compute({direct}, files).volumes.front().empty());
}

TEST(SourceIdentity, ATouchedOrAddedFileChangesTheDigest) {
    std::vector<FileEntry> files{{"/c/a", "a", 1, 10}, {"/c/b", "b", 2, 20}};
    const std::string before = SourceIdentity::manifestDigestOf(files);
    auto touched = files;
    // One microsecond later than the 20 in the listing: the smallest possible change of time must
    // show.
    touched[1].mtimeMicros = 21;
    auto added = files;
    // Both numbers are zero, so the new file can show in the digest only through its being listed,
    // not through a sum of sizes or times.
    added.push_back({"/c/c", "c", 0, 0});
    EXPECT_NE(SourceIdentity::manifestDigestOf(touched), before);
    EXPECT_NE(SourceIdentity::manifestDigestOf(added), before);
    std::reverse(files.begin(), files.end());
    EXPECT_EQ(SourceIdentity::manifestDigestOf(files), before);
}

// Each case starts from the trusted checkpoint and makes one change, so the reason can be put down
// to it. Absent proofs, stamps or identity count as an old format; a value of the wrong type or a
// missing required key counts as a corrupt file. The reasons are compared whole, so rewording one
// means changing this table.
TEST(CheckpointStore, LoadValidatedJudgesEachFaultWithItsExactReason) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string expected;
    };
    // Gives back a change that sets one field of A001.MOV's proof. It captures by value because it
    // runs long after this call has returned. The two cases of malformed hashes set source and
    // destination alike, leaving the shape as the fault and not a difference between them.
    const auto setProof = [](const char* field, json value) {
        return [=](json& j) { j["file_proofs"]["A001.MOV"][field] = value; };
    };
    const Case cases[] = {
        {"as written", [](json&) {}, "loaded"},
        {"schema 2", [](json& j) { j["schema"] = 2; }, "rejected: format vechi, fără dovada de conținut"},
        {"no schema", [](json& j) { j.erase("schema"); }, "rejected: format vechi, fără dovada de conținut"},
        {"no proofs", [](json& j) { j.erase("file_proofs"); }, "rejected: format vechi, fără dovada de conținut"},
        {"null stamps", [](json& j) { j["file_stamps"] = nullptr; }, "rejected: format vechi, fără dovada de conținut"},
        {"no identity", [](json& j) { j.erase("source_identity"); }, "rejected: format vechi, fără dovada de conținut"},
        {"other model", [](json& j) { j["verification_model"] = "md5"; }, "rejected: alt model de verificare: md5"},
        {"other folder", [](json& j) { j["folder_name"] = "Job (2)"; }, "rejected: alt folder: Job (2)"},
        {"other root", [](json& j) { j["source_identity"]["roots"] = {"/media/ana/CARD2"}; },
         "rejected: altă sursă (cale, volum sau conținut listat diferit)"},
        {"other volume", [](json& j) { j["source_identity"]["volumes"] = {"?"}; },
         "rejected: altă sursă (cale, volum sau conținut listat diferit)"},
        {"other digest", [](json& j) { j["source_identity"]["manifest_digest"] = std::string(64, 'b'); },
         "rejected: altă sursă (cale, volum sau conținut listat diferit)"},
        {"other count", [](json& j) { j["source_identity"]["file_count"] = 4; },
         "rejected: altă sursă (cale, volum sau conținut listat diferit)"},
        {"state in capitals", [](json& j) { j["files"]["A001.MOV"] = "OK"; }, "rejected: stare necunoscută în fișier"},
        {"missing proof", [](json& j) { j["file_proofs"].erase("A002.MOV"); }, "rejected: checksum absent pentru A002.MOV"},
        {"upper-case hash", [&](json& j) { setProof("source", "0123456789ABCDEF")(j); setProof("destination", "0123456789ABCDEF")(j); },
         "rejected: checksum corupt pentru A001.MOV"},
        {"short hash", [&](json& j) { setProof("source", "0123")(j); setProof("destination", "0123")(j); },
         "rejected: checksum corupt pentru A001.MOV"},
        {"copy differs", setProof("destination", proofXX2), "rejected: checksum corupt pentru A001.MOV"},
        {"size verdict", setProof("verdict", "size"), "rejected: checksum corupt pentru A001.MOV"},
        {"only fail entries", [](json& j) {
             // Failed entries need no proof, so an empty proofs object is enough. Pairs that begin
             // with a text make a JSON object here, not a list. Two files are listed against a
             // file_count of 3, and the checkpoint still loads.
             j["files"] = {{"A001.MOV", "fail"}, {"A002.MOV", "fail"}};
             // An explicit empty object, because {} would assign null, and the object has to be
             // present: without file_proofs the checkpoint counts as an old format.
             j["file_proofs"] = json::object();
         }, "loaded"},
        {"unknown keys ignored", [](json& j) { j["future"] = {1, 2}; j["completed"] = true; j.erase("total_files"); }, "loaded"},
        {"wrong type", [](json& j) { j["completed"] = "yes"; }, "rejected: fișier corupt"},
        {"string schema", [](json& j) { j["schema"] = "3"; }, "rejected: fișier corupt"},
        {"state not text", [](json& j) { j["files"]["A001.MOV"] = 1; }, "rejected: fișier corupt"},
        {"proof key missing", [](json& j) { j["file_proofs"]["A003.MOV"] = {{"source", ""}, {"verdict", "size"}}; },
         "rejected: fișier corupt"},
        {"identity key missing", [](json& j) { j["source_identity"].erase("volumes"); }, "rejected: fișier corupt"},
        {"required key missing", [](json& j) { j.erase("files"); }, "rejected: fișier corupt"},
        {"an array", [](json& j) { j = json::array({1}); }, "rejected: fișier corupt"},
    };
    // A new folder and a new copy of the checkpoint for every case, so no change carries over into
    // the next one.
    for (const auto& c : cases) {
        TempDir tmp;
        json j = trustedCheckpoint();
        c.change(j);
        writeFile(tmp / "offload_checkpoint.json", j.dump());
        EXPECT_EQ(describe(CheckpointStore::loadValidated(tmp.path().string(), "Job", "xxhash64", jobIdentity())),
                  c.expected)
            << c.name;
    }
}

TEST(CheckpointStore, MissingTruncatedAndGarbageFilesAreNeverTrusted) {
    TempDir tmp;
    const std::string root = tmp.path().string();
    // With no file there is nothing to refuse, so the answer is "none". The empty file written by
    // the first cut below is already a corrupt one.
    EXPECT_EQ(describe(CheckpointStore::loadValidated(root, "Job", "xxhash64", jobIdentity())), "none");
    const std::string whole = trustedCheckpoint().dump();
    // The cuts leave nothing, the opening brace alone, half the text, and the text without its
    // closing brace. The last is the hardest to notice, as every entry is still there.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
        writeFile(tmp / "offload_checkpoint.json", whole.substr(0, cut));
        EXPECT_EQ(describe(CheckpointStore::loadValidated(root, "Job", "xxhash64", jobIdentity())),
                  "rejected: fișier corupt")
            << cut;
    }
    // The length 4 is needed because the bytes contain a zero, at which a plain C string would
    // end. The 100000 open brackets check that very deep nesting ends in a refusal and does not
    // exhaust the stack.
    for (std::string garbage : {std::string("\xff\xfe\x00{", 4), std::string("{\"files\":\"\xc3\x28\"}"),
                                std::string(100000, '[')}) {
        writeFile(tmp / "offload_checkpoint.json", garbage);
        EXPECT_EQ(describe(CheckpointStore::loadValidated(root, "Job", "xxhash64", jobIdentity())),
                  "rejected: fișier corupt");
    }
}

// Whatever sits at the checkpoint's name that is not a regular file of bounded size is no
// checkpoint: not followed, not waited on, not read into memory. The same valid checkpoint,
// as a file of its own, still loads.
TEST(CheckpointStore, OnlyABoundedRegularFileIsRead) {
    // Every planted thing must give "none", not "rejected": it is treated as if no checkpoint were
    // there, and its content is not judged.
    struct Case {
        const char* name;
        // Plants something at `checkpoint`; a descriptor it returns stays open during the load.
        std::function<platform::UniqueFd(const fs::path& checkpoint, const fs::path& valid)> plant;
    };
    const Case cases[] = {
        {"link to a valid checkpoint",
         [](const fs::path& checkpoint, const fs::path& valid) {
             // The target would load if it were followed, so following the link would show as
             // "loaded".
             fs::create_symlink(valid, checkpoint);
             return platform::UniqueFd();
         }},
        {"link to /dev/zero",
         [](const fs::path& checkpoint, const fs::path&) {
             fs::create_symlink("/dev/zero", checkpoint);
             return platform::UniqueFd();
         }},
        {"FIFO without a writer",
         [](const fs::path& checkpoint, const fs::path&) {
             // An ordinary open for reading waits here until a writer comes, so a loader that
             // opened it that way would hang the test instead of failing it.
             EXPECT_EQ(::mkfifo(checkpoint.c_str(), 0600), 0) << std::strerror(errno);
             return platform::UniqueFd();
         }},
        // Opened read-write, a FIFO has a writer at once; it holds a whole valid checkpoint.
        {"FIFO holding a valid checkpoint",
         [](const fs::path& checkpoint, const fs::path& valid) {
             EXPECT_EQ(::mkfifo(checkpoint.c_str(), 0600), 0) << std::strerror(errno);
             // On Linux a read-write open of a FIFO succeeds without another process at the far
             // end. O_NONBLOCK makes a full pipe an error of the write and not an endless wait.
             platform::UniqueFd writer(::open(checkpoint.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
             const std::string bytes = readFile(valid);
             EXPECT_EQ(platform::writeFull(writer.get(), bytes.data(), bytes.size()).error, 0);
             // Handed to the caller to be kept open: when the last descriptor of a FIFO closes,
             // the bytes waiting in it are lost, and the load would meet an empty pipe instead of
             // a valid checkpoint.
             return writer;
         }},
        {"folder",
         [](const fs::path& checkpoint, const fs::path&) {
             fs::create_directory(checkpoint);
             return platform::UniqueFd();
         }},
        // Sparse: one byte over the bound costs no disk, and read whole it would be a corrupt file.
        {"one byte over the bound",
         [](const fs::path& checkpoint, const fs::path&) {
             platform::UniqueFd fd(::open(checkpoint.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
             // Growing the file by ftruncate sets its size without writing any data, so the size
             // alone has to rule it out.
             EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(CheckpointStore::maxFileBytes + 1)), 0)
                 << std::strerror(errno);
             return platform::UniqueFd();
         }},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        fs::create_directories(tmp / "elsewhere");
        const fs::path valid = tmp / "elsewhere/offload_checkpoint.json";
        writeFile(valid, trustedCheckpoint().dump());
        // Proves first that the same bytes load from a regular file. Otherwise a "none" below
        // could come from the content and say nothing about what was planted.
        ASSERT_EQ(describe(CheckpointStore::loadValidated((tmp / "elsewhere").string(), "Job", "xxhash64",
                                                          jobIdentity())),
                  "loaded")
            << c.name;

        fs::create_directories(tmp / "job");
        // Must be a named variable that lives to the end of the round: a discarded result would
        // close the FIFO's descriptor before the load.
        const platform::UniqueFd held = c.plant(tmp / "job/offload_checkpoint.json", valid);
        EXPECT_EQ(describe(CheckpointStore::loadValidated((tmp / "job").string(), "Job", "xxhash64", jobIdentity())),
                  "none")
            << c.name;
    }
}

// A character device in place of the file, one that reads without end as /dev/zero does.
TEST(CheckpointStore, ADeviceInPlaceOfTheFileIsNotRead) {
    TempDir tmp;
    const fs::path checkpoint = tmp / "offload_checkpoint.json";
    // Making a device node usually takes a privilege that a test run lacks, so a refusal skips the
    // test and does not fail it.
    if (::mknod(checkpoint.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0) {
        GTEST_SKIP() << "a device node cannot be made here: " << std::strerror(errno);
    }
    // A filesystem mounted nodev would refuse the open itself and not show the device refused.
    if (!platform::UniqueFd(::open(checkpoint.c_str(), O_RDONLY | O_CLOEXEC))) {
        GTEST_SKIP() << "the device node cannot be opened here: " << std::strerror(errno);
    }
    EXPECT_EQ(describe(CheckpointStore::loadValidated(tmp.path().string(), "Job", "xxhash64", jobIdentity())), "none");
}

TEST(CheckpointStore, TextsAreComparedByCanonicalEquivalence) {
    TempDir tmp;
    json j = trustedCheckpoint();
    j["folder_name"] = "Te\xCC\x81st";  // decomposed é
    writeFile(tmp / "offload_checkpoint.json", j.dump());
    // The file holds e followed by a combining accent and the job asks for the single character é:
    // different bytes, the same text.
    EXPECT_EQ(describe(CheckpointStore::loadValidated(tmp.path().string(), "T\xC3\xA9st", "xxhash64", jobIdentity())),
              "loaded");
    // Equivalence does not reach as far as letter case: "t" is not "T". The reason quotes the
    // folder name as stored, still decomposed.
    EXPECT_EQ(describe(CheckpointStore::loadValidated(tmp.path().string(), "t\xC3\xA9st", "xxhash64", jobIdentity())),
              "rejected: alt folder: Te\xCC\x81st");
}

// A size-only model has no hashes to compare, so whatever stands in the hash fields is passed
// over, even "junk". The verdict must still say "size", or the entry claims a check that this
// model does not make.
TEST(CheckpointStore, SizeOnlyEntriesNeedTheSizeVerdictAndNothingElse) {
    TempDir tmp;
    json j = trustedCheckpoint();
    j["verification_model"] = "marime";
    j["file_proofs"]["A001.MOV"] = {{"source", ""}, {"destination", "junk"}, {"verdict", "size"}};
    j["file_proofs"]["A002.MOV"] = {{"source", ""}, {"destination", ""}, {"verdict", "size"}};
    writeFile(tmp / "offload_checkpoint.json", j.dump());
    EXPECT_EQ(describe(CheckpointStore::loadValidated(tmp.path().string(), "Job", "marime", jobIdentity())), "loaded");
    j["file_proofs"]["A002.MOV"]["verdict"] = "checksum";
    writeFile(tmp / "offload_checkpoint.json", j.dump());
    EXPECT_EQ(describe(CheckpointStore::loadValidated(tmp.path().string(), "Job", "marime", jobIdentity())),
              "rejected: verdict incoerent pentru A002.MOV");
    // The stored model and the requested one agree, so the refusal comes from the name itself
    // being unknown and not from a difference between the two.
    j["verification_model"] = "crc32";
    writeFile(tmp / "offload_checkpoint.json", j.dump());
    EXPECT_EQ(describe(CheckpointStore::loadValidated(tmp.path().string(), "Job", "crc32", jobIdentity())),
              "rejected: model necunoscut");
}

// The saved bytes, as a reader of the job folder sees them.
TEST(CheckpointStore, SaveWritesTheExpectedFileAndLoadsItBackWhole) {
    TempDir tmp;
    const fs::path cases = fs::path(TP_SOURCE_DIR) / "tests/engine/destination/cases/checkpoint/saved-mid-job";
    const std::map<std::string, std::string> files{{"A001.MOV", "ok"}, {"A002.MOV", "sarit"}, {"A003.MOV", "fail"}};
    const std::map<std::string, std::string> stamps{{"A001.MOV", "10:1"}, {"A002.MOV", "20:2"}};
    const std::map<std::string, FileProof> proofs{{"A001.MOV", {proofXX1, proofXX1, "checksum"}},
                                                  {"A002.MOV", {proofXX2, proofXX2, "checksum"}}};
    ASSERT_EQ(CheckpointStore::save(tmp.path().string(), "Job", "xxhash64", jobIdentity(), files, stamps, proofs, false),
              std::nullopt);
    // The reference file ends with a newline that a saved checkpoint does not have, hence the one
    // added here.
    EXPECT_EQ(readFile(tmp / "offload_checkpoint.json") + "\n", readFile(cases / "offload_checkpoint.json"));
    EXPECT_FALSE(fs::exists(tmp / "offload_checkpoint.json.tmp"));

    const auto loaded = CheckpointStore::loadValidated(tmp.path().string(), "Job", "xxhash64", jobIdentity());
    ASSERT_TRUE(std::holds_alternative<CheckpointStore::Loaded>(loaded));
    const auto& l = std::get<CheckpointStore::Loaded>(loaded);
    // Compared as whole maps, so A003.MOV must also stay absent from the stamps and proofs; coming
    // back with empty ones would be a difference.
    EXPECT_EQ(l.files, files);
    EXPECT_EQ(l.stamps, stamps);
    EXPECT_EQ(l.proofs, proofs);
}

// The file is written without a JSON library (a job rewrites it every tenth file); the library
// must read it back exactly, and would have written the same bytes.
TEST(CheckpointData, HostileNamesSurviveEncodingAsTheLibraryWouldWriteThem) {
    // Together these cover the characters JSON must escape (quote, backslash, control characters
    // with and without a short form) and those it may leave alone (slash, delete, text of two to
    // four bytes per character).
    const std::vector<std::string> names{"quote\"back\\slash", "ctl\x01\x1f\b\f\n\r\t", "slash/del\x7f",
                                         "ăîşţâ ñ 日本 \xF0\x9F\x8E\xA5", "plain"};
    CheckpointData d;
    d.schema = 3;
    d.source = names[0];
    d.folderName = names[1];
    d.verificationModel = "xxhash64";
    d.completed = true;
    d.totalFiles = 5;
    // A count of -1 checks that the sign survives the hand-written number as well.
    d.sourceIdentity = SourceIdentity{{names[2], names[3]}, {"?"}, std::string(64, 'a'), -1};
    // Stamps and proofs are optional, so both must be given a value before the loop writes through
    // them.
    d.fileStamps.emplace();
    d.fileProofs.emplace();
    for (const auto& n : names) {
        d.files[n] = "ok";
        (*d.fileStamps)[n] = n;
        (*d.fileProofs)[n] = FileProof{n, n, "checksum"};
    }
    const std::string bytes = d.encode();
    // The library keeps keys sorted and dumps without spaces, so equal bytes mean that encode()
    // follows the same key order, spacing and escapes, not merely that its output parses.
    EXPECT_EQ(bytes, json::parse(bytes).dump());
    const auto back = CheckpointData::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->files, d.files);
    EXPECT_EQ(back->fileStamps, d.fileStamps);
    EXPECT_EQ(back->fileProofs, d.fileProofs);
    EXPECT_EQ(back->sourceIdentity, d.sourceIdentity);
    EXPECT_EQ(back->folderName, d.folderName);
    EXPECT_EQ(back->source, d.source);

    CheckpointData bad;
    // A name with bad bytes is not restored: each of the two bad bytes becomes one U+FFFD. Writing
    // them as they are would give text that is not valid JSON.
    bad.files["bad\xff\xC0name"] = "ok";
    const auto decoded = CheckpointData::decode(bad.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->files.begin()->first, "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
}

// A source whose path is not UTF-8 (a card's label in another encoding) keeps its identity through
// the file: its roots come back as the bytes they were, and a checkpoint of UTF-8 roots, or one
// written before the bytes were kept, reads as it always did.
TEST(CheckpointData, RootsThatAreNotUtf8ComeBackAsTheirBytes) {
    // One bad root, a good root beside a bad one, and a list that is UTF-8 throughout. The middle
    // list checks that a single bad root is enough for the bytes to be kept.
    const std::vector<std::vector<std::string>> rootLists = {
        {"/media/CARD\xff"}, {"/media/ok", "/media/bad\xC0\xAF/x"}, {"/media/\u0103"}};
    for (const auto& roots : rootLists) {
        CheckpointData d;
        d.folderName = "Job";
        d.verificationModel = "xxhash64";
        d.sourceIdentity = SourceIdentity{roots, std::vector<std::string>(roots.size(), "?"), std::string(64, 'a'), 1};
        const std::string bytes = d.encode();
        EXPECT_EQ(bytes, json::parse(bytes).dump());
        // The extra key appears just for the lists with a bad root. The first root serves to tell
        // the lists apart: it is "/media/ok" in the mixed list, which still expects the key.
        EXPECT_EQ(bytes.find("roots_bytes") != std::string::npos, roots.front() != "/media/\u0103");
        const auto back = CheckpointData::decode(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->sourceIdentity, d.sourceIdentity);
        EXPECT_TRUE(back->sourceIdentity->sameAs(*d.sourceIdentity));
    }
    CheckpointData written;
    written.folderName = "Job";
    written.verificationModel = "xxhash64";
    written.sourceIdentity = SourceIdentity{{"/media/CARD\xff"}, {"?"}, std::string(64, 'a'), 1};
    auto j = json::parse(written.encode());
    // Without the kept bytes only the readable form of the root is left, with U+FFFD for the bad
    // byte. Such a checkpoint still decodes, but its root is no longer the original path.
    j["source_identity"].erase("roots_bytes");
    const auto older = CheckpointData::decode(j.dump());
    ASSERT_TRUE(older);
    EXPECT_EQ(older->sourceIdentity->roots, std::vector<std::string>{"/media/CARD\xEF\xBF\xBD"});
    // An absent list is tolerated, a damaged one is not: the whole checkpoint is refused. The
    // braces make JSON lists, among them two texts for the single root and a number where a text
    // belongs.
    for (const json& bad : {json{"zz"}, json{"abc"}, json{"61", "62"}, json{1}}) {
        j["source_identity"]["roots_bytes"] = bad;
        EXPECT_FALSE(CheckpointData::decode(j.dump())) << bad.dump();
    }
}

TEST(CheckpointStore, AFailedSaveLeavesTheOldCheckpointByteIdenticalAndNoTemporary) {
    struct Case {
        const char* name;
        CheckpointStore::SaveIO io;
        std::string description;
    };
    auto io = CheckpointStore::SaveIO::system();
    auto flushFails = io;
    flushFails.flush.fullFsync = [](int) { return EIO; };
    auto fallbackFails = io;
    // EINVAL is taken as "not supported here" and leads on to the second flush, while the EIO
    // above ends the save at once. The expected descriptions tell the two paths apart.
    fallbackFails.flush.fullFsync = [](int) { return EINVAL; };
    fallbackFails.flush.fsync = [](int) { return EIO; };
    auto renameFails = io;
    renameFails.rename = [](const std::string&, const std::string&) { return EXDEV; };
    const Case cases[] = {
        {"flush", flushFails, "Scrierea fișierului pe disc (fsync) a eșuat"},
        {"fallback flush", fallbackFails, "Scrierea fișierului pe disc (fdatasync, după fsync nesuportat) a eșuat"},
        {"rename", renameFails, "Checkpoint: redenumirea a eșuat"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const std::string old = trustedCheckpoint().dump();
        writeFile(tmp / "offload_checkpoint.json", old);
        const auto error = CheckpointStore::save(tmp.path().string(), "Job", "xxhash64", jobIdentity(),
                                                 {{"X.MOV", "fail"}}, {}, {}, true, c.io);
        ASSERT_TRUE(error) << c.name;
        // Compared by its beginning, which names the step that failed; the description may go on
        // after it.
        EXPECT_TRUE(error->description().starts_with(c.description)) << error->description();
        EXPECT_EQ(readFile(tmp / "offload_checkpoint.json"), old) << c.name;
        // Asks about the name itself without following it, so a dangling link left there would
        // count as well.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "offload_checkpoint.json.tmp"))) << c.name;
    }
}

// The checkpoint is flushed before its rename and its folder after it; a folder that cannot be
// flushed does not undo a checkpoint already in place.
TEST(CheckpointStore, ASaveFlushesTheFileThenItsFolderWhichMayFailWithoutUndoingIt) {
    TempDir tmp;
    std::vector<std::string> flushed;
    auto io = CheckpointStore::SaveIO::system();
    // Tells file from folder by the descriptor alone, notes the order of the calls, and lets the
    // folder's flush fail with EIO, which for the file would have failed the save.
    io.flush.fullFsync = [&flushed](int fd) {
        struct stat st {};
        const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        flushed.push_back(folder ? "folder" : "file");
        return folder ? EIO : 0;
    };
    ASSERT_EQ(CheckpointStore::save(tmp.path().string(), "Job", "xxhash64", jobIdentity(), {{"X.MOV", "fail"}}, {},
                                    {}, true, io),
              std::nullopt);
    // Exactly one flush of each, the file first. Renaming unflushed data could leave the
    // checkpoint's name on an incomplete file after a power cut; the folder's flush is what makes
    // the rename itself last.
    EXPECT_EQ(flushed, (std::vector<std::string>{"file", "folder"}));
    EXPECT_EQ(json::parse(readFile(tmp / "offload_checkpoint.json"))["files"]["X.MOV"], "fail");
    EXPECT_FALSE(fs::exists(tmp / "offload_checkpoint.json.tmp"));
}

TEST(CheckpointStore, ASaveIntoAMissingFolderFailsAndLeavesNothing) {
    TempDir tmp;
    const auto error = CheckpointStore::save((tmp / "gone").string(), "Job", "xxhash64", jobIdentity(), {}, {}, {}, false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ENOENT);
    // The save does not create the missing folder to make room for itself.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(CheckpointStore, APlantedLinkAtTheTemporaryIsNotWrittenThrough) {
    TempDir tmp;
    writeFile(tmp / "elsewhere.txt", "untouched");
    fs::create_symlink(tmp / "elsewhere.txt", tmp / "offload_checkpoint.json.tmp");
    // A leftover at the temporary name must not stop the save either: it succeeds and does not
    // report an error.
    ASSERT_EQ(CheckpointStore::save(tmp.path().string(), "Job", "xxhash64", jobIdentity(), {}, {}, {}, true),
              std::nullopt);
    EXPECT_EQ(readFile(tmp / "elsewhere.txt"), "untouched");
    // Looks at the name without following it: had the link been kept and renamed into place, the
    // checkpoint itself would now be a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "offload_checkpoint.json")));
    EXPECT_EQ(json::parse(readFile(tmp / "offload_checkpoint.json"))["completed"], true);
}

TEST(RevalidationPolicy, HashShapeFollowsTheModel) {
    // The same 16 digits are a hash for xxhash64 and too short for md5, which has 32. For the
    // size-only model no text is well formed, not even an empty one.
    EXPECT_TRUE(RevalidationPolicy::isWellFormed(proofXX1, VerificationModel::xxhash64));
    EXPECT_FALSE(RevalidationPolicy::isWellFormed(proofXX1, VerificationModel::md5));
    EXPECT_FALSE(RevalidationPolicy::isWellFormed("0123456789abcdeg", VerificationModel::xxhash64));
    EXPECT_FALSE(RevalidationPolicy::isWellFormed("", VerificationModel::sizeOnly));
    EXPECT_FALSE(RevalidationPolicy::isWellFormed(proofXX1, VerificationModel::sizeOnly));
}

// The saver writes on its own thread: the newest state handed over wins, a failure is told once,
// and a save made now comes after every save handed over before it.
TEST(CheckpointSaver, TheNewestStateWinsAndAFailureIsToldOnce) {
    testsupport::TempDir dir;
    {
        tallyport::CheckpointSaver saver(dir.path().string(), tallyport::CheckpointStore::SaveIO::system());
        // The number is captured by value because a save may be kept and encoded after the loop
        // has moved on. Those before 49 may or may not reach the disk; the test relies on the last
        // one alone.
        for (int i = 0; i < 50; ++i) saver.saveLater([i] { return "{\"n\":" + std::to_string(i) + "}"; });
        saver.waitUntilIdle();
        EXPECT_EQ(testsupport::readFile(dir / "offload_checkpoint.json"), "{\"n\":49}");
        saver.saveLater([] { return std::string("{\"n\":50}"); });
        // Whether 50 was written or was still waiting, 51 must be what remains. A false result
        // means there was no error.
        EXPECT_FALSE(saver.saveNow("{\"n\":51}"));
        EXPECT_EQ(testsupport::readFile(dir / "offload_checkpoint.json"), "{\"n\":51}");
        EXPECT_FALSE(saver.takeFailure());
    }
    auto io = tallyport::CheckpointStore::SaveIO::system();
    // Only the rename fails, so the new content is written in full under the temporary name and
    // must then be cleared away.
    io.rename = [](const std::string&, const std::string&) { return EROFS; };
    tallyport::CheckpointSaver failing(dir.path().string(), io);
    failing.saveLater([] { return std::string("{\"n\":52}"); });
    failing.saveLater([] { return std::string("{\"n\":53}"); });
    failing.waitUntilIdle();
    // However many of the two saves were attempted, one failure is there to be taken, and taking
    // it clears it.
    const auto failure = failing.takeFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), EROFS);
    EXPECT_FALSE(failing.takeFailure());
    // A save made now hands its error straight to the caller. The disk still holds 51, left by the
    // first saver, as nothing since has been renamed into place.
    EXPECT_TRUE(failing.saveNow("{\"n\":54}"));
    EXPECT_EQ(testsupport::readFile(dir / "offload_checkpoint.json"), "{\"n\":51}");
    EXPECT_FALSE(std::filesystem::exists(dir / "offload_checkpoint.json.tmp"));
}
