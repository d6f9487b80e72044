// Runs under ThreadSanitizer
// Many small files with several in flight: what a job records comes out in the order of the
// listing, as with one file at a time, and a cancel moves nothing into place after it.
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "Tallyport/engine/copy/FanOutIO.h"
#include "Tallyport/engine/job/FilesInFlight.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace jobtest;

// The temporary of a copy named `name`, as the copier names it.
bool isTemporaryOf(int fd, const std::string& name) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)).ends_with("/." + name + ".tppart");
}

// Holds a call on one file's copy until a later file's copy has been reached by the same kind of
// call: the later file was written while the earlier one was still in flight. `At::flush` holds
// the earlier copy's flush; `At::write` its writes past the first chunk (both copies'). Where
// files are not in flight the later call never comes first; the hold then gives up after a
// while, and says so.
class Overtaking {
public:
    enum class At { flush, write };

    Overtaking(At at, std::string held, std::string overtaker)
        : at_(at), state_(std::make_shared<State>(std::move(held), std::move(overtaker))) {}

    FanOutIO io() const {
        FanOutIO io = FanOutIO::system();
        auto state = state_;
        if (at_ == At::flush) {
            auto wrap = [state](std::function<int(int)> call) {
                return [state, call](int fd) {
                    state->meet(isTemporaryOf(fd, state->overtaker), isTemporaryOf(fd, state->held));
                    return call(fd);
                };
            };
            io.flush.fullFsync = wrap(io.flush.fullFsync);
            io.flush.fsync = wrap(io.flush.fsync);
            // Each copy flushed by its writer, as on a FUSE or network disk: a flush of its own to hold.
            io.flushesTogether = [](int) { return false; };
        } else {
            io.write = [state, write = io.write](int fd, std::span<const std::uint8_t> chunk,
                                                 const std::string& destination) {
                const bool held = destination.ends_with("/" + state->held) && ++state->heldWrites > 2;
                state->meet(destination.ends_with("/" + state->overtaker), held);
                write(fd, chunk, destination);
            };
        }
        return io;
    }

    bool overtaken() const {
        std::lock_guard lock(state_->mutex);
        return state_->overtaken;
    }

private:
    struct State {
        State(std::string h, std::string o) : held(std::move(h)), overtaker(std::move(o)) {}
        const std::string held;
        const std::string overtaker;
        std::atomic<int> heldWrites = 0;
        std::mutex mutex;
        std::condition_variable changed;
        bool overtaken = false;

        void meet(bool byOvertaker, bool onHeld) {
            std::unique_lock lock(mutex);
            if (byOvertaker) {
                overtaken = true;
                changed.notify_all();
            } else if (onHeld) {
                // A guard against a job that never overtakes, not a timing of the test.
                changed.wait_for(lock, 30s, [this] { return overtaken; });
            }
        }
    };
    const At at_;
    std::shared_ptr<State> state_;
};

class FilesInFlight : public WithMainLoop {
protected:
    void SetUp() override {
        auto& settings = platform::Settings::shared();
        settings.setInteger("tallyport_chunk_size_mb", 1);
        settings.setInteger("tallyport_ram_limit_mb", 0);
        source = root.path() / "card";
        // Small files in a few folders, each of its own size and bytes.
        for (int i = 0; i < 120; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%03d.bin", i);
            const std::string folder = i % 3 == 0 ? "CLIP" : i % 3 == 1 ? "SUB/THMBNL" : "XML";
            writeFile(source / folder / name, patternBytes(1000 + static_cast<std::size_t>(i) * 97, i));
        }
    }

    struct Run {
        std::vector<std::string> lines;  // the job's activity lines, the speed cut off
        std::vector<std::string> csvRows;
        std::vector<std::string> mhlFiles;
        nlohmann::json checkpoint;
        DestinationResult result;
    };

    Run runJob(const fs::path& dest, std::size_t filesInFlight, FanOutIO io) {
        fs::create_directories(dest);
        auto runner = OffloadRunner::create(loop);
        runner->setPlaysSoundAndNotifies(false);
        runner->setFanOutIO(std::move(io));
        runner->setFilesInFlight(filesInFlight);
        Run run;
        std::size_t seen = 0;
        const std::regex speed(" — [^—]*/s$");
        const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}");
        const std::regex destination(" → " + dest.string() + "$");
        runner->addObserver([&] {
            const auto& lines = runner->state().activityLines;
            // The log keeps its last lines only; every line is taken as it comes.
            const std::size_t total = lines.size();
            if (total < seen) seen = 0;
            for (std::size_t i = seen; i < total; ++i)
                // Each run has its own destination, which the per-destination lines name.
                run.lines.push_back(
                    std::regex_replace(std::regex_replace(std::regex_replace(lines[i], speed, ""), stamp, "<time>"),
                                       destination, "<dest>"));
            seen = total;
        });
        JobRequest request;
        request.sources = {source.string()};
        request.destinations = {dest.string()};
        request.folderNameOverride = "Zi 1";
        runner->start(request);
        EXPECT_TRUE(runUntil([&] {
            return !runner->state().isRunning && runner->state().phase == TransferPhase::finished;
        }));
        EXPECT_FALSE(runner->state().lastResults.empty());
        if (runner->state().lastResults.empty()) return run;
        run.result = runner->state().lastResults.front();
        std::istringstream csv(readFile(*run.result.csvPath));
        for (std::string line; std::getline(csv, line);) run.csvRows.push_back(line);
        const std::string mhl = readFile(*run.result.mhlPath);
        const std::regex file("<file>([^<]*)</file>");
        for (auto it = std::sregex_iterator(mhl.begin(), mhl.end(), file); it != std::sregex_iterator(); ++it)
            run.mhlFiles.push_back((*it)[1]);
        run.checkpoint = nlohmann::json::parse(readFile(dest / "Zi 1" / "offload_checkpoint.json"));
        return run;
    }

    // A runner started on the card into `dest`, `atFlush` told of every file flush first (on the
    // job's threads; the runner outlives its job).
    std::shared_ptr<OffloadRunner> startJob(const fs::path& dest,
                                            std::function<void(OffloadRunner& runner, int fd)> atFlush) {
        fs::create_directories(dest);
        auto runner = OffloadRunner::create(loop);
        runner->setPlaysSoundAndNotifies(false);
        FanOutIO io = FanOutIO::system();
        auto wrap = [atFlush, job = runner.get()](std::function<int(int)> call) {
            return [call, atFlush, job](int fd) {
                atFlush(*job, fd);
                return call(fd);
            };
        };
        io.flush.fullFsync = wrap(io.flush.fullFsync);
        io.flush.fsync = wrap(io.flush.fsync);
        // Each copy flushed by its writer, as on a FUSE or network disk: every file is told.
        io.flushesTogether = [](int) { return false; };
        runner->setFanOutIO(io);
        JobRequest request;
        request.sources = {source.string()};
        request.destinations = {dest.string()};
        request.folderNameOverride = "Zi 1";
        runner->start(request);
        return runner;
    }

    TempDir root;
    fs::path source;
};

// A slow flush of one copy lets later files overtake it on disk; the job's lines, CSV rows, MHL
// entries and checkpoint still come out as they do with one file at a time.
TEST_F(FilesInFlight, ASlowCopyIsOvertakenYetEverythingIsRecordedInListingOrder) {
    Overtaking slow(Overtaking::At::flush, "f009.bin", "f015.bin");
    const Run inFlight = runJob(root.path() / "in flight", 8, slow.io());
    EXPECT_TRUE(slow.overtaken()) << "no later file was written while the slow one was in flight";
    const Run oneByOne = runJob(root.path() / "one by one", 1, FanOutIO::system());

    EXPECT_EQ(inFlight.result.okCount, 120);
    EXPECT_EQ(inFlight.result.outcome(), DestinationOutcome::verified);
    EXPECT_EQ(inFlight.lines.size(), oneByOne.lines.size());
    for (std::size_t i = 0; i < std::min(inFlight.lines.size(), oneByOne.lines.size()); ++i) {
        if (inFlight.lines[i] != oneByOne.lines[i]) {
            ADD_FAILURE() << "line " << i << ": " << inFlight.lines[i] << " | " << oneByOne.lines[i];
            break;
        }
    }
    EXPECT_EQ(inFlight.csvRows, oneByOne.csvRows);
    EXPECT_EQ(inFlight.mhlFiles, oneByOne.mhlFiles);
    EXPECT_EQ(inFlight.mhlFiles.size(), 120u);
    EXPECT_EQ(inFlight.checkpoint["files"], oneByOne.checkpoint["files"]);
    EXPECT_EQ(inFlight.checkpoint["file_proofs"], oneByOne.checkpoint["file_proofs"]);
    EXPECT_EQ(copiesIn(root.path() / "in flight" / "Zi 1"), filesBelow(source));
}

// Clips of more than a chunk go several at a time through the memory budget (the memory limit
// leaves room for their buffers), and a clip whose bytes are all written no longer counts while it is flushed:
// the next clip is written while the one before is written, and while it is flushed; everything
// is still recorded in listing order.
TEST_F(FilesInFlight, ClipsAreWrittenTwoAtATimeAndWhileTheOneBeforeIsFlushed) {
    source = root.path() / "clips";
    for (int i = 1; i <= 3; ++i)
        writeFile(source / "CLIP" / ("C00" + std::to_string(i) + ".MP4"),
                  patternBytes(2'500'000 + static_cast<std::size_t>(i) * 1000, 50 + i));
    for (const auto at : {Overtaking::At::write, Overtaking::At::flush}) {
        const fs::path dest = root.path() / (at == Overtaking::At::write ? "while written" : "while flushed");
        SCOPED_TRACE(dest.filename().string());
        Overtaking slow(at, "C001.MP4", "C002.MP4");
        const Run run = runJob(dest, 8, slow.io());
        EXPECT_TRUE(slow.overtaken()) << "the next clip waited for the one before";
        EXPECT_EQ(run.result.okCount, 3);
        EXPECT_EQ(run.result.outcome(), DestinationOutcome::verified);
        EXPECT_EQ(run.mhlFiles, (std::vector<std::string>{"CLIP/C001.MP4", "CLIP/C002.MP4", "CLIP/C003.MP4"}));
        EXPECT_EQ(copiesIn(dest / "Zi 1"), filesBelow(source));
    }

    // Each choice of chunk and memory limit the settings offer together (and no limit) has room
    // for the most clips at once; a smaller limit for fewer, as many as half of it holds a clip's
    // buffers (six chunks), and a chunk whose buffers would take more than that goes alone.
    constexpr std::size_t MiB = 1'048'576;
    struct Case {
        std::size_t chunkMB;
        std::int64_t ramLimitMB;
        std::size_t atOnce;
    };
    for (const Case c : {Case{4, 1024, 4}, Case{8, 4096, 4}, Case{32, 16384, 4}, Case{64, 32768, 4},
                         Case{8, 1024, 4}, Case{128, 0, 4}, Case{32, 1024, 2}, Case{8, 256, 2}, Case{8, 128, 1},
                         Case{64, 256, 1}, Case{128, 1024, 1}}) {
        EXPECT_EQ(tallyport::FilesInFlight::largeFilesAtOnce(c.chunkMB * MiB, 3, c.ramLimitMB), c.atOnce)
            << c.chunkMB << " MiB chunks, limit " << c.ramLimitMB << " MB";
    }
}

// Cancelled while later files are written: what was recorded is on disk, whole; nothing was moved
// into place after the cancel; no temporary is left.
TEST_F(FilesInFlight, ACancelMovesNothingIntoPlaceAfterItAndLeavesNoTemporary) {
    const fs::path dest = root.path() / "dest";
    // The cancel comes from the flush of a file in the middle, while others are in flight.
    const auto runner = startJob(dest, [](OffloadRunner& job, int fd) {
        if (isTemporaryOf(fd, "f060.bin")) job.cancelToken()->cancel();
    });
    ASSERT_TRUE(runUntil([&] { return !runner->state().isRunning; }));

    const DestinationResult& r = runner->state().lastResults.at(0);
    EXPECT_TRUE(r.cancelled);
    const fs::path job = dest / "Zi 1";
    EXPECT_FALSE(anyTemporaryBelow(job));
    const auto checkpoint = nlohmann::json::parse(readFile(job / "offload_checkpoint.json"));
    const auto copies = copiesIn(job);
    const auto sources = filesBelow(source);
    // Every copy on disk is recorded, and every recorded copy is on disk as its source is.
    EXPECT_EQ(static_cast<int>(copies.size()), r.okCount);
    EXPECT_LT(r.okCount, 60);
    for (const auto& [rel, state] : checkpoint["files"].items()) {
        ASSERT_EQ(state, "ok") << rel;
        ASSERT_TRUE(copies.contains(rel)) << rel << " is recorded but not on disk";
        EXPECT_EQ(copies.at(rel), sources.at(rel)) << rel;
    }
    for (const auto& [rel, print] : copies) EXPECT_TRUE(checkpoint["files"].contains(rel)) << rel << " is not recorded";
}

// A pause while files are in flight is told and holds the job; after it the job ends verified.
TEST_F(FilesInFlight, APauseWithFilesInFlightIsToldAndTheJobGoesOnAfterIt) {
    const fs::path dest = root.path() / "dest";
    auto reached = std::make_shared<std::atomic<bool>>(false);
    const auto runner = startJob(dest, [reached](OffloadRunner&, int fd) {
        if (isTemporaryOf(fd, "f060.bin")) *reached = true;
    });
    ASSERT_TRUE(runUntil([&] { return reached->load() || !runner->state().isRunning; }));
    ASSERT_TRUE(runner->state().isRunning) << "the job ended before it could be paused";
    runner->togglePause();
    ASSERT_TRUE(runUntil([&] { return hasLineContaining(runner->state().activityLines, pauseLine); }))
        << "the pause was never told";
    EXPECT_TRUE(runner->state().isRunning);
    runner->togglePause();
    ASSERT_TRUE(runUntil([&] { return !runner->state().isRunning; }));
    const DestinationResult& r = runner->state().lastResults.at(0);
    EXPECT_EQ(r.outcome(), DestinationOutcome::verified);
    EXPECT_EQ(copiesIn(dest / "Zi 1"), filesBelow(source));
}

// A driver killed while files are in flight, at seeded points: whatever its documents record is on
// disk whole, no final name holds anything but its source's bytes, and the resumed job ends with
// every copy in place.
TEST_F(FilesInFlight, AKillAtAnyPointLeavesOnlyWholeRecordedCopiesAndTheResumeCompletes) {
    // More files than may be held unrecorded, so that a kill late in the card shows the bound.
    for (int i = 120; i < 700; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.bin", i);
        const std::string folder = i % 3 == 0 ? "CLIP" : i % 3 == 1 ? "SUB/THMBNL" : "XML";
        writeFile(source / folder / name, patternBytes(1000 + static_cast<std::size_t>(i % 120) * 97, i));
    }
    std::mt19937 seeded(20261214);
    std::set<int> points;
    while (points.size() < 3) points.insert(std::uniform_int_distribution<int>(5, 115)(seeded));
    points.insert(599);  // XML/f599.bin, near the end of the listing
    const auto sources = filesBelow(source);
    for (const int point : points) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.bin", point);
        const std::string folder = point % 3 == 0 ? "CLIP" : point % 3 == 1 ? "SUB/THMBNL" : "XML";
        SCOPED_TRACE(std::string("killed while reading ") + folder + "/" + name);
        const fs::path dest = root.path() / ("dest " + std::to_string(point));
        fs::create_directories(dest);
        const std::vector<std::string> job = {"--source", source.string(), "--dest", dest.string(),
                                              "--folder-name", "Zi 1", "--project", "P", "--card", "C"};
        {
            ReadHold hold(source / folder / name);
            if (!hold.available()) GTEST_SKIP() << "no fanotify permission events here: " << hold.reason();
            DriverChild driver(job);
            ASSERT_TRUE(hold.waitForReader()) << "the job never reached the held file";
            ::kill(driver.pid(), SIGKILL);
            ASSERT_EQ(driver.finish().termSignal, SIGKILL);
        }

        const fs::path folderOfJob = dest / "Zi 1";
        auto onDisk = filesBelow(folderOfJob);
        std::erase_if(onDisk, [](const auto& file) { return file.first.ends_with(".tppart"); });
        const auto wholeCopy = [&](const std::string& rel) {
            return onDisk.contains(rel) && sources.contains(rel) && onDisk.at(rel) == sources.at(rel);
        };
        for (const auto& [rel, print] : copiesIn(folderOfJob)) {
            if (rel.ends_with(".tppart")) continue;
            EXPECT_TRUE(wholeCopy(rel)) << rel << " is under its final name but not whole";
        }
        std::vector<std::string> recorded;
        if (fs::exists(folderOfJob / "offload_checkpoint.json")) {
            const auto checkpoint = nlohmann::json::parse(readFile(folderOfJob / "offload_checkpoint.json"));
            for (const auto& [rel, state] : checkpoint["files"].items())
                if (state == "ok") recorded.push_back(rel);
        }
        for (const auto& csv : namesIn(folderOfJob, "offload_report_", ".csv")) {
            std::istringstream rows(readFile(folderOfJob / csv));
            for (std::string row; std::getline(rows, row);) {
                std::vector<std::string> fields;
                std::stringstream cells(row);
                for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
                if (fields.size() >= 5 && fields[4] == "OK") recorded.push_back(fields[0]);
            }
        }
        for (const auto& part : namesIn(folderOfJob, "Zi 1_", ".mhl.part")) {
            const std::string mhl = readFile(folderOfJob / part);
            const std::regex file("<file>([^<]*)</file>");
            for (auto it = std::sregex_iterator(mhl.begin(), mhl.end(), file); it != std::sregex_iterator(); ++it)
                recorded.push_back((*it)[1]);
        }
        // A file starts only while fewer than 256 files wait unrecorded (16 in flight, each with
        // room for 16 held) besides the group of at most as many being moved into place, so a job
        // killed at the read of a later file has recorded the files 512 places before it.
        const auto position = static_cast<std::size_t>(std::distance(sources.begin(), sources.find(folder + "/" + name)));
        const std::set<std::string> distinct(recorded.begin(), recorded.end());
        if (position >= 512) {
            EXPECT_GE(distinct.size(), position - 512) << "the killed job recorded too little";
        }
        for (const auto& rel : recorded) EXPECT_TRUE(wholeCopy(rel)) << rel << " is recorded but not whole on disk";

        const auto resumed = runDriver([&] {
            auto again = job;
            again.push_back("--resume");
            return again;
        }());
        ASSERT_EQ(resumed.exitStatus, 0) << resumed.standardOutput << resumed.standardError;
        EXPECT_EQ(copiesIn(folderOfJob), sources);
        EXPECT_FALSE(anyTemporaryBelow(folderOfJob));
    }
}

}  // namespace

namespace {

// A destination whose disk fails every write of the files from the fortieth on, with files in
// flight and their groups moved into place while later files are written: it fails alone. The
// other destination ends verified with every copy; the failing one keeps whole copies of what it
// recorded as done and no temporary, and its failures are retried and recorded once.
TEST_F(FilesInFlight, AFailingDestinationFailsAloneWhileTheOtherCompletes) {
    const fs::path good = root.path() / "good";
    const fs::path bad = root.path() / "bad";
    fs::create_directories(good);
    fs::create_directories(bad);
    FanOutIO io = FanOutIO::system();
    io.write = [write = io.write, badRoot = bad.string() + "/"](int fd, std::span<const std::uint8_t> chunk,
                                                                const std::string& destination) {
        const std::string name = fs::path(destination).filename().string();
        if (destination.starts_with(badRoot) && name >= "f040.bin") throw posixError(EIO, "Nu pot scrie " + destination);
        write(fd, chunk, destination);
    };
    auto runner = OffloadRunner::create(loop);
    runner->setPlaysSoundAndNotifies(false);
    runner->setFanOutIO(io);
    JobRequest request;
    request.sources = {source.string()};
    request.destinations = {good.string(), bad.string()};
    request.folderNameOverride = "Zi 1";
    runner->start(request);
    ASSERT_TRUE(runUntil([&] { return !runner->state().isRunning && runner->state().phase == TransferPhase::finished; }));

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::partialFailure) << s.statusText;
    ASSERT_EQ(s.lastResults.size(), 2u);
    const DestinationResult& a = s.lastResults[0];
    const DestinationResult& b = s.lastResults[1];
    EXPECT_EQ(a.outcome(), DestinationOutcome::verified);
    EXPECT_EQ(a.okCount, 120);
    EXPECT_EQ(copiesIn(good / "Zi 1"), filesBelow(source));

    EXPECT_EQ(b.outcome(), DestinationOutcome::failed);
    EXPECT_EQ(b.okCount, 40);
    EXPECT_EQ(b.failCount, 80);
    EXPECT_FALSE(anyTemporaryBelow(bad / "Zi 1"));
    const auto sources = filesBelow(source);
    const auto onBad = copiesIn(bad / "Zi 1");
    EXPECT_EQ(onBad.size(), 40u);
    for (const auto& [rel, print] : onBad) {
        EXPECT_LT(fs::path(rel).filename().string(), "f040.bin") << rel;
        EXPECT_EQ(print, sources.at(rel)) << rel;
    }
    // Each failure is one row of the failing destination's CSV on the first pass and one on the
    // retry pass; the other destination has none.
    const auto rowsWith = [](const DestinationResult& r, const std::string& status) {
        std::istringstream csv(readFile(*r.csvPath));
        int rows = 0;
        for (std::string line; std::getline(csv, line);) rows += line.find("," + status + ",") != std::string::npos ? 1 : 0;
        return rows;
    };
    EXPECT_EQ(rowsWith(a, "EROARE"), 0);
    EXPECT_EQ(rowsWith(b, "EROARE"), 80);
    EXPECT_EQ(rowsWith(b, "EROARE (reîncercat)"), 80);
    EXPECT_EQ(rowsWith(b, "OK"), 40);
}

}  // namespace

namespace {

// The job folder is moved away while the first group of copies is being moved into place, with
// files in flight. Whatever was moved into the folder that went is counted as gone and copied again into
// the folder made again: the job ends with every file in place under its name, none missing.
TEST_F(FilesInFlight, AJobFolderMovedWhileAGroupIsMovedIntoPlaceLeavesNothingMissing) {
    const fs::path dest = root.path() / "dest";
    const fs::path jobFolder = dest / "Zi 1";
    auto folderFlushes = std::make_shared<std::atomic<int>>(0);
    auto moved = std::make_shared<std::atomic<bool>>(false);
    const auto runner = startJob(dest, [=](OffloadRunner&, int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || moved->load()) return;
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        if (n <= 0 || !std::string(target, static_cast<std::size_t>(n)).ends_with("/Zi 1/CLIP")) return;
        // The first flush of a folder of the job: however large the groups, files follow it.
        if (++*folderFlushes == 1) {
            fs::rename(jobFolder, dest / "Zi 1 moved");
            *moved = true;
        }
    });
    ASSERT_TRUE(runUntil([&] { return !runner->state().isRunning && runner->state().phase == TransferPhase::finished; }));
    ASSERT_TRUE(moved->load()) << "the job never flushed its folder";

    const auto& s = runner->state();
    ASSERT_EQ(s.lastResults.size(), 1u);
    const DestinationResult& r = s.lastResults[0];
    EXPECT_EQ(r.outcome(), DestinationOutcome::verifiedWithWarnings) << s.statusText;
    EXPECT_GT(r.recoveredCount, 0);
    EXPECT_EQ(r.failCount, 0);
    EXPECT_EQ(copiesIn(jobFolder), filesBelow(source));
    EXPECT_FALSE(anyTemporaryBelow(jobFolder));
}

}  // namespace

namespace {

// While a group's copies are moved into place, the next files are read and written: the first
// folder flush of the card's folder is held until more files have been started than may wait
// unrecorded (256), so it ends only where the group being moved does not count among them. The
// hold gives up after a while where it never does, and says so.
TEST_F(FilesInFlight, TheNextFilesAreWrittenWhileAGroupIsMovedIntoPlace) {
    constexpr std::size_t waitingAtMost = 256;
    source = root.path() / "many";
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.bin", i);
        writeFile(source / "CLIP" / name, patternBytes(500 + static_cast<std::size_t>(i), i));
    }
    const fs::path dest = root.path() / "dest";
    fs::create_directories(dest);
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> created;
        bool held = false;
        bool overtaken = false;
    };
    auto seen = std::make_shared<Seen>();
    FanOutIO io = FanOutIO::system();
    io.create = [seen, create = io.create](int folder, const std::string& name) {
        {
            std::lock_guard lock(seen->mutex);
            seen->created.insert(name);
            seen->changed.notify_all();
        }
        return create(folder, name);
    };
    const auto holdFirstFolderFlush = [seen](std::function<int(int)> call) {
        return [seen, call](int fd) {
            struct stat st {};
            char target[4096];
            const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
            if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && n > 0 &&
                std::string(target, static_cast<std::size_t>(n)).ends_with("/Zi 1/CLIP")) {
                std::unique_lock lock(seen->mutex);
                if (!std::exchange(seen->held, true)) {
                    // A guard against a job that never goes on, not a timing of the test.
                    seen->overtaken =
                        seen->changed.wait_for(lock, 30s, [&] { return seen->created.size() > waitingAtMost; });
                }
            }
            return call(fd);
        };
    };
    io.flush.fullFsync = holdFirstFolderFlush(io.flush.fullFsync);
    io.flush.fsync = holdFirstFolderFlush(io.flush.fsync);
    // Each copy flushed by its writer: the group's move into place ends with its folder's flush.
    io.flushesTogether = [](int) { return false; };
    const Run run = runJob(dest, 16, io);
    {
        std::lock_guard lock(seen->mutex);
        EXPECT_TRUE(seen->held) << "the card's folder was never flushed";
        EXPECT_TRUE(seen->overtaken) << "no more than " << waitingAtMost
                                     << " files were started while a group was moved into place";
    }
    EXPECT_EQ(run.result.okCount, 300);
    EXPECT_EQ(run.result.outcome(), DestinationOutcome::verified);
    EXPECT_EQ(run.mhlFiles.size(), 300u);
    EXPECT_EQ(copiesIn(dest / "Zi 1"), filesBelow(source));
}

}  // namespace
