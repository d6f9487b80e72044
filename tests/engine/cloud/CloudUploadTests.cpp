// Runs under ThreadSanitizer
#include "Tallyport/engine/cloud/CloudUpload.h"

#include "platform/Process.h"
#include "tests/support/FifoFeeder.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadStates.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallyport::CloudRemoteCheck;
using tallyport::CloudRemoteGate;
using tallyport::CloudSyncService;
using tallyport::CloudUploadQueue;

namespace {

// Collects the lines of an upload; written from the queue's thread, read by the test.
class LineLog {
public:
    // The returned closure holds a bare pointer to this log, and copies of it share that pointer,
    // so the log must stay in place for as long as anything may still call the sink.
    tallyport::CloudLineSink sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    // Hands out a copy made under the lock, so a test can index and iterate the result while the
    // queue's thread goes on appending. The two methods below build on it and hold no lock while
    // they search.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t countStartingWith(const std::string& prefix) const {
        const auto all = lines();
        // rfind with position 0 can only match at the very start of the line, so a prefix found
        // later in the text does not count.
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    bool contains(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Polls for a file another process makes; false after 30 s.
bool waitForPath(const fs::path& path) {
    // 3000 rounds of 10 ms sleep give the 30 s. The limit is only reached on failure, as the loop
    // returns in the round that first sees the path.
    for (int i = 0; i < 3000; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Splits at each newline and keeps empty lines in between: "a\n\nb\n" gives "a", "", "b". The
// newline at the end adds no extra empty entry, and an empty file gives an empty list.
std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> out;
    const std::string text = testsupport::readFile(file);
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto end = text.find('\n', begin);
        // A last line without a newline runs to the end of the text; begin then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

// A fake rclone: each run gets its own folder callN (N from 1) holding its arguments, one a
// line ("args"), its standard input ("stdin"); then `behaviour` runs.
class FakeRclone {
public:
    // The script claims its number with mkdir, which succeeds for only one process, so runs at the
    // same time get different folders. The arguments go to "args.tmp" and are renamed to "args"
    // only after cat has read standard input to its end. Once "args" exists, both records are
    // therefore complete, which is what the tests wait for. `behaviour` runs after that in the
    // same shell and can use $dir. The folder is put between single quotes, so its path must not
    // contain one.
    FakeRclone(const fs::path& folder, const std::string& behaviour) : folder_(folder) {
        // This has to exist before the first run: the script's mkdir makes no parents, so without
        // "calls" each attempt would fail and its numbering loop would never end. It also creates
        // `folder` itself where a test passes a new subfolder.
        fs::create_directories(folder_ / "calls");
        program_ = folder_ / "rclone";
        testsupport::writeFile(
            program_, "#!/bin/sh\n"
                      "calls='" + (folder_ / "calls").string() + "'\n"
                      "n=1\nwhile ! mkdir \"$calls/call$n\" 2>/dev/null; do n=$((n+1)); done\n"
                      "dir=\"$calls/call$n\"\n"
                      "printf '%s\\n' \"$@\" > \"$dir/args.tmp\"\n"
                      "cat > \"$dir/stdin\"\n"
                      "mv \"$dir/args.tmp\" \"$dir/args\"\n" +
                      behaviour);
        // The script is started by its path, so it needs the execute permission.
        fs::permissions(program_, fs::perms::owner_all);
    }
    std::string program() const { return program_.string(); }
    // Only builds the path; the folder exists once the nth run has claimed it.
    fs::path call(int n) const { return folder_ / "calls" / ("call" + std::to_string(n)); }
    // Counts the claimed folders, so a run is included from its first moments, even if it has not
    // yet written its arguments or is still hanging.
    std::size_t callCount() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_ / "calls"),
                                                      fs::directory_iterator()));
    }
    // The list of files sent to the nth run, one name a line. Read it only after the run's "args"
    // has appeared or the queue has drained, otherwise it may still be incomplete.
    std::vector<std::string> pathsOf(int n) const { return readLines(call(n) / "stdin"); }

private:
    fs::path folder_;
    fs::path program_;
};

// Numbers from 1, so 25 gives clip1.mov to clip25.mov and the 26th file is clip26.mov.
std::vector<std::string> numberedPaths(int count) {
    std::vector<std::string> paths;
    for (int i = 1; i <= count; ++i) paths.push_back("clip" + std::to_string(i) + ".mov");
    return paths;
}

// The tests pass an hour as `delay` to rule the timed flush out: within a test, only a full batch
// or a drain can then start rclone.
CloudUploadQueue::Tuning tuning(const std::string& program, std::chrono::milliseconds delay) {
    CloudUploadQueue::Tuning t;
    t.rclone = program;
    t.batchDelay = delay;
    return t;
}

const std::string okLine25 = "Cloud: ✔ lot de 25 fișier(e) urcat cu succes.";

TEST(CloudUploadBatching, TwentyFiveGoAtOnceAndDrainSendsNothingMore) {
    testsupport::TempDir dir;
    FakeRclone fake(dir.path(), "exit 0\n");
    LineLog log;
    auto queue = CloudUploadQueue::create("remote", "", "/job", log.sink(), tuning(fake.program(), 1h));
    for (const auto& p : numberedPaths(25)) queue->enqueue(p);
    // With an hour's delay, only the count can have started it.
    ASSERT_TRUE(waitForPath(fake.call(1) / "args"));
    // "args" appears while the fake is still running, so the drain is needed before the log is
    // read; the success line is only written after rclone has ended.
    queue->waitUntilDrained();
    // Exactly 25 files leave nothing pending, and the drain must not start an empty second batch.
    EXPECT_EQ(fake.callCount(), 1u);
    EXPECT_EQ(fake.pathsOf(1), numberedPaths(25));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Cloud: urcare lot de 25 fișier(e) → remote:…", okLine25}));
}

TEST(CloudUploadBatching, TheTwentySixthGoesWithTheDrainOrTheDelayedFlush) {
    {
        testsupport::TempDir dir;
        FakeRclone fake(dir.path(), "exit 0\n");
        LineLog log;
        // 26 files make one full batch of 25 and one file over. With the hour's delay, that last
        // file can only leave through the drain.
        auto queue = CloudUploadQueue::create("remote", "", "/job", log.sink(), tuning(fake.program(), 1h));
        for (const auto& p : numberedPaths(26)) queue->enqueue(p);
        queue->waitUntilDrained();
        // Asserted, not just expected, because the next line reads the second call's folder.
        ASSERT_EQ(fake.callCount(), 2u);
        EXPECT_EQ(fake.pathsOf(2), std::vector<std::string>{"clip26.mov"});
        EXPECT_EQ(log.countStartingWith("Cloud: urcare lot de 1 fișier(e)"), 1u);
    }
    {
        testsupport::TempDir dir;
        FakeRclone fake(dir.path(), "exit 0\n");
        LineLog log;
        // The delay is long enough that the 26 enqueues always land before the flush, even on a
        // loaded machine.
        auto queue = CloudUploadQueue::create("remote", "", "/job", log.sink(), tuning(fake.program(), 1500ms));
        for (const auto& p : numberedPaths(26)) queue->enqueue(p);
        // No drain: the flush the first file scheduled sends the 26th.
        ASSERT_TRUE(waitForPath(fake.call(2) / "args"));
        EXPECT_EQ(fake.pathsOf(2), std::vector<std::string>{"clip26.mov"});
        // Lets the second run finish and shows that the drain finds nothing left for a third.
        queue->waitUntilDrained();
        EXPECT_EQ(fake.callCount(), 2u);
    }
}

TEST(CloudUploadBatching, ASingleFileGoesAfterTheDelayAndAnIdleDrainSaysNothing) {
    testsupport::TempDir dir;
    FakeRclone fake(dir.path(), "exit 0\n");
    LineLog log;
    auto queue = CloudUploadQueue::create("remote", "clips", "/job", log.sink(), tuning(fake.program(), 50ms));
    // A drain with nothing enqueued returns without a line and without a run; the call count of 1
    // further down covers this drain too.
    queue->waitUntilDrained();
    EXPECT_TRUE(log.lines().empty());
    queue->enqueue("one.mov");
    ASSERT_TRUE(waitForPath(fake.call(1) / "args"));
    queue->waitUntilDrained();
    EXPECT_EQ(fake.callCount(), 1u);
    // The batch line shows the remote, a colon, then the folder with a slash after it; with an
    // empty folder, as in the tests above, nothing stands between the colon and the ellipsis.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Cloud: urcare lot de 1 fișier(e) → remote:clips/…",
                                                     "Cloud: ✔ lot de 1 fișier(e) urcat cu succes."}));
}

TEST(CloudUploadBatching, DrainWaitsForAnUploadInFlight) {
    testsupport::TempDir dir;
    const auto release = dir / "release";
    const auto finished = dir / "finished";
    // The fake holds itself open until the test creates `release`. Its arguments are recorded
    // before this loop, so the test can see that the upload is in flight while it still hangs.
    // `finished` is touched as the last step before the exit, so its presence proves the run got
    // to its end.
    FakeRclone fake(dir.path(), "while [ ! -e '" + release.string() + "' ]; do sleep 0.02; done\n"
                                "touch '" + finished.string() + "'\nexit 0\n");
    LineLog log;
    auto queue = CloudUploadQueue::create("remote", "", "/job", log.sink(), tuning(fake.program(), 1h));
    for (const auto& p : numberedPaths(25)) queue->enqueue(p);
    ASSERT_TRUE(waitForPath(fake.call(1) / "args"));
    queue->enqueue("late.mov");  // applied only once the upload in flight is done

    // What the drain found done when it returned, seen by the draining thread itself.
    std::atomic<pid_t> drainer{0};
    // This and the count below need no atomic: the draining thread writes them, and the test reads
    // them only after join, which orders the two.
    bool finishedWhenDrained = false;
    std::size_t callsWhenDrained = 0;
    std::thread draining([&] {
        drainer = testsupport::currentThreadId();
        queue->waitUntilDrained();
        finishedWhenDrained = fs::exists(finished);
        callsWhenDrained = fake.callCount();
    });
    // The upload is let go only once the drain is waiting for it; a drain that did not wait would
    // have returned before.
    while (drainer == 0) std::this_thread::yield();
    // The result is kept and checked after the join. Leaving the test at this point would destroy
    // a thread that is still joinable, which ends the process, and the fake would go on waiting
    // for its release.
    const bool drainWaited = testsupport::waitUntilAsleep(drainer.load());
    testsupport::writeFile(release, "");
    draining.join();
    EXPECT_TRUE(drainWaited);
    EXPECT_TRUE(finishedWhenDrained);
    // The first run took the 25 files and the second took late.mov. The drain returned only after
    // both, so it covers files enqueued behind an upload in flight as well as the upload itself.
    EXPECT_EQ(callsWhenDrained, 2u);
    EXPECT_EQ(fake.pathsOf(2), std::vector<std::string>{"late.mov"});
}

TEST(CloudUploadArguments, ExactCommandLineListAndEnvironment) {
    testsupport::TempDir dir;
    // The echoed PATH goes to the fake's standard output, so it comes back as a line of the upload
    // log, where the test can compare it.
    FakeRclone fake(dir.path(), "echo \"PATH=$PATH\"\nexit 0\n");
    LineLog log;
    auto queue = CloudUploadQueue::create("gdrive", "/Projects/Day 1/", "/media/dest/Job A", log.sink(),
                                          tuning(fake.program(), 1h));
    // Names that a plain --files-from list would change: "#" and ";" start comments there and
    // leading blanks are trimmed. --files-from-raw takes each line as it is. The last name adds a
    // subfolder and letters outside ASCII.
    const std::vector<std::string> paths = {"#notes.txt", ";x.mov", " lead.mov", "A001/ünï.mov"};
    for (const auto& p : paths) queue->enqueue(p);
    queue->waitUntilDrained();
    ASSERT_EQ(fake.callCount(), 1u);
    // The folder was given as "/Projects/Day 1/" and reaches rclone without its outer slashes.
    // Names with spaces stay single arguments, since each argument is recorded on a line of its
    // own.
    EXPECT_EQ(readLines(fake.call(1) / "args"),
              (std::vector<std::string>{"copy", "/media/dest/Job A", "gdrive:Projects/Day 1", "--files-from-raw",
                                        "-", "--transfers", "8", "--checkers", "16", "--drive-chunk-size", "64M",
                                        "--fast-list", "--stats", "1s", "-v"}));
    // Compared as raw text so that the newline after the last name and the leading blank are
    // checked too.
    EXPECT_EQ(testsupport::readFile(fake.call(1) / "stdin"), "#notes.txt\n;x.mov\n lead.mov\nA001/ünï.mov\n");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Unlike the argument, the log line shows the folder as it was given and adds its own slash,
    // hence the double slash before the ellipsis.
    EXPECT_EQ(lines[0], "Cloud: urcare lot de 4 fișier(e) → gdrive:/Projects/Day 1//…");
    // getenv returns null when PATH is not set; the expected value then ends right after the
    // colon.
    const char* inherited = std::getenv("PATH");
    EXPECT_EQ(lines[1], std::string("PATH=/opt/homebrew/bin:/usr/local/bin:") + (inherited ? inherited : ""));
    EXPECT_EQ(lines[2], "Cloud: ✔ lot de 4 fișier(e) urcat cu succes.");
}

TEST(CloudUploadArguments, NamesWithLineBreaksAreLeftOutAndNotCounted) {
    testsupport::TempDir dir;
    FakeRclone fake(dir.path(), "exit 0\n");
    LineLog log;
    auto queue = CloudUploadQueue::create("r", "", "/job", log.sink(), tuning(fake.program(), 1h));
    // The list on standard input is separated by newlines, so "bad\nname.mov" would arrive as two
    // other names. A carriage return is refused in the same way. Each such name gets its own line
    // in the log, and the batch line counts only the one file that is sent.
    queue->enqueue("good.mov");
    queue->enqueue("bad\nname.mov");
    queue->enqueue("bad\rname.mov");
    queue->waitUntilDrained();
    EXPECT_EQ(fake.pathsOf(1), std::vector<std::string>{"good.mov"});
    EXPECT_TRUE(log.contains("Cloud: ✘ nu pot urca (nume cu rând nou): bad\nname.mov"));
    EXPECT_TRUE(log.contains("Cloud: ✘ nu pot urca (nume cu rând nou): bad\rname.mov"));
    EXPECT_TRUE(log.contains("Cloud: urcare lot de 1 fișier(e) → r:…"));

    // A batch of nothing but such names starts no rclone at all.
    LineLog onlyBad;
    auto other = CloudUploadQueue::create("r", "", "/job", onlyBad.sink(), tuning(fake.program(), 1h));
    other->enqueue("x\ny");
    other->waitUntilDrained();
    // Both queues use the same fake, so the count of 1 is the first queue's upload and the second
    // queue added none.
    EXPECT_EQ(fake.callCount(), 1u);
    // The refused name is the whole log: no batch line, no success line and no failure line.
    EXPECT_EQ(onlyBad.lines(), std::vector<std::string>{"Cloud: ✘ nu pot urca (nume cu rând nou): x\ny"});
}

TEST(CloudUploadFailure, RcloneLinesThenTheFailureLine) {
    testsupport::TempDir dir;
    // Writes to both output streams and ends with a status other than zero, so the test sees that
    // both streams reach the log and that the status decides the outcome.
    FakeRclone fake(dir.path(), "printf 'one\\n\\ntwo\\n'\necho 'ERROR : remote not found' >&2\nexit 3\n");
    LineLog log;
    auto queue = CloudUploadQueue::create("r", "", "/job", log.sink(), tuning(fake.program(), 1h));
    queue->enqueue("a.mov");
    queue->waitUntilDrained();
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(log.contains("one"));
    EXPECT_TRUE(log.contains("two"));
    EXPECT_TRUE(log.contains("ERROR : remote not found"));
    // The five are the batch line, "one", "two", the error line and the failure line. The middle
    // ones are looked up by content, since two streams are involved, while the failure line has to
    // be last.
    EXPECT_EQ(lines.size(), 5u);  // the empty line is dropped
    EXPECT_EQ(lines.back(),
              "Cloud: ✘ lot de 1 fișier(e) — cel puțin unul a eșuat (vezi jurnalul rclone de mai sus).");

    // A failed batch is not retried; the next one goes as usual.
    queue->enqueue("b.mov");
    queue->waitUntilDrained();
    EXPECT_EQ(fake.callCount(), 2u);
    EXPECT_EQ(fake.pathsOf(2), std::vector<std::string>{"b.mov"});
}

TEST(CloudUploadFailure, MissingRcloneShowsTheComplaint) {
    testsupport::TempDir dir;
    const std::string missing = (dir / "no-such-rclone").string();
    LineLog log;
    auto queue = CloudUploadQueue::create("r", "", "/job", log.sink(), tuning(missing, 1h));
    queue->enqueue("a.mov");
    queue->waitUntilDrained();
    const auto lines = log.lines();
    // env writes its complaint in several writes; each read becomes a line of its own, so the
    // complaint may come as more than one line between the batch line and the failure line.
    ASSERT_GE(lines.size(), 3u);
    std::string complaint;
    // Joins all lines between the first and the last with nothing in between, so a program name
    // split over two reads is whole again before the search.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) complaint += lines[i];
    EXPECT_NE(complaint.find("no-such-rclone"), std::string::npos) << complaint;
    EXPECT_EQ(lines.back(), "Cloud: ✘ lot de 1 fișier(e) — cel puțin unul a eșuat (vezi jurnalul rclone de mai sus).");
    // The same missing program counts as not available and lists no remotes; neither call throws.
    EXPECT_FALSE(CloudSyncService::isAvailable(missing));
    EXPECT_TRUE(CloudSyncService::listRemotes(missing).empty());
}

TEST(CloudUploadCancel, CancelEndsAHangAndCountsWhatWasNotUploaded) {
    // One rclone that ends on SIGTERM, one that ignores it (killed after the grace).
    for (const std::string& behaviour : {std::string("mkdir \"$dir/started\"\nexec sleep 1000\n"),
                                        std::string("trap '' TERM\nmkdir \"$dir/started\"\nsleep 1000\n")}) {
        SCOPED_TRACE(behaviour);
        testsupport::TempDir dir;
        FakeRclone fake(dir.path(), behaviour);
        LineLog log;
        auto queue = CloudUploadQueue::create("r", "", "/job", log.sink(), tuning(fake.program(), 1h));
        // 30 files put 25 in flight and leave 5 pending. The cancel's line counts both groups,
        // because a batch that was cut short does not count as uploaded.
        for (const auto& p : numberedPaths(30)) queue->enqueue(p);
        ASSERT_TRUE(waitForPath(fake.call(1) / "started"));
        queue->cancel();
        queue->cancel();  // once is enough
        queue->waitUntilDrained();
        // A file enqueued after the cancel is dropped without a line and without a run, and the
        // drain that follows still returns.
        queue->enqueue("after.mov");
        queue->waitUntilDrained();
        EXPECT_EQ(fake.callCount(), 1u);
        // Two cancels give one line, and the batch that was ended gets no failure line of its own.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Cloud: urcare lot de 25 fișier(e) → r:…",
                                                         "Cloud: urcare anulată — 30 fișier(e) nu au fost urcate."}));
    }
}

TEST(CloudUploadCancel, CancelWhileIdleDropsPendingFiles) {
    testsupport::TempDir dir;
    FakeRclone fake(dir.path(), "exit 0\n");
    LineLog log;
    auto queue = CloudUploadQueue::create("r", "", "/job", log.sink(), tuning(fake.program(), 1h));
    for (const auto& p : numberedPaths(3)) queue->enqueue(p);
    // Nothing is running here: 3 files are below the batch size and the delay is an hour. The
    // cancel reports them itself, and the drain afterwards must not send them.
    queue->cancel();
    queue->waitUntilDrained();
    EXPECT_EQ(fake.callCount(), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Cloud: urcare anulată — 3 fișier(e) nu au fost urcate."});
}

// The refusal line for a remote typed as `typed` (after trimming), for `reason`.
std::string refusalLine(const std::string& reason, const std::string& typed) {
    return "Cloud: ✘ remote respins (" + reason + "): " + typed + " — nu se urcă nimic.";
}

// The two reasons differ in what rclone said: `notListed` when the listing worked and the name is
// not in it, `listingFailed` when the listing itself gave no usable answer.
const std::string notListed = "nu apare în rclone listremotes";
const std::string listingFailed = "rclone listremotes a eșuat";

// For checks alone, which batch nothing: batchDelay keeps its default.
CloudUploadQueue::Tuning tuning(const std::string& program) {
    CloudUploadQueue::Tuning t;
    t.rclone = program;
    return t;
}

TEST(CloudRemote, BlankMeansNoUploadAndADashIsRefusedWithoutRunningRclone) {
    testsupport::TempDir dir;
    // If it were run, this fake would list the dashed names, so a refusal cannot come from the
    // listing. The "--" keeps printf from taking its own format, which starts with a dash, as an
    // option.
    FakeRclone fake(dir.path(), "printf -- '-x:\\n--config=/tmp/evil:\\n'\n");
    using V = CloudRemoteCheck::Verdict;
    // Blank input is no error: the verdict is `none` and there is no line for the log, unlike a
    // refusal.
    for (const std::string input : {"", " \t "}) {
        const auto check = tallyport::checkCloudRemote(input, tuning(fake.program()));
        EXPECT_EQ(check.verdict, V::none);
        EXPECT_EQ(check.remote, "");
        EXPECT_EQ(check.activityLine, "");
    }
    // Refused even though this rclone would list them: they would be read as options.
    const std::pair<std::string, std::string> dashed[] = {
        {"-x", "-x"}, {"  --config=/tmp/evil", "--config=/tmp/evil"}, {"-x:", "-x:"}};
    for (const auto& [input, remote] : dashed) {
        SCOPED_TRACE(input);
        const auto check = tallyport::checkCloudRemote(input, tuning(fake.program()));
        EXPECT_EQ(check.verdict, V::refused);
        // The refused name is reported trimmed but otherwise as typed, so "-x:" keeps its colon.
        EXPECT_EQ(check.remote, remote);
        EXPECT_EQ(check.activityLine, refusalLine("numele nu poate începe cu „-”", remote));
    }
    // Blank and dashed input are both settled before rclone is started.
    EXPECT_EQ(fake.callCount(), 0u);
}

TEST(CloudRemote, OnlyTheExactNameRcloneListsIsAccepted) {
    testsupport::TempDir dir;
    // Saves the PATH it was given in its call folder, exits with 9 for anything but listremotes,
    // and then lists two remotes and a bare colon.
    FakeRclone fake(dir.path(), "printf '%s' \"$PATH\" > \"$dir/path\"\n"
                                "[ \"$1\" = listremotes ] || exit 9\n"
                                "printf 'backup:\\nmy box:\\n:\\n'\n");
    using V = CloudRemoteCheck::Verdict;
    // The cases fix the rule: outer blanks are trimmed, one colon at the end is allowed, and the
    // rest must equal a listed name exactly, with case and inner blanks counting. So "backup:"
    // matches, while "backup::" would still have a colon left over and "backup :" a blank.
    struct Case {
        std::string input;
        V verdict;
        std::string remote;  // refused: the trimmed input
    };
    const Case cases[] = {
        {"backup", V::accepted, "backup"},
        {" \tbackup\t ", V::accepted, "backup"},
        {"backup:", V::accepted, "backup"},  // as rclone prints it
        {"my box", V::accepted, "my box"},
        {"backup/../../escape", V::refused, "backup/../../escape"},
        {"archive", V::refused, "archive"},
        {"back", V::refused, "back"},
        {"backups", V::refused, "backups"},
        {"BACKUP", V::refused, "BACKUP"},
        {"back up", V::refused, "back up"},
        {"my  box", V::refused, "my  box"},
        {"my box ", V::accepted, "my box"},
        {"backup::", V::refused, "backup::"},
        {"backup :", V::refused, "backup :"},
        {":local", V::refused, ":local"},
        {":", V::refused, ":"},  // the listed ":" line is no remote either
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto check = tallyport::checkCloudRemote(c.input, tuning(fake.program()));
        EXPECT_EQ(check.verdict, c.verdict);
        EXPECT_EQ(check.remote, c.remote);
        // Only a refusal carries a line; an accepted remote leaves it empty.
        EXPECT_EQ(check.activityLine, c.verdict == V::refused ? refusalLine(notListed, c.remote) : "");
    }
    // Run as the uploads run it: the same program, one argument, the augmented PATH.
    ASSERT_EQ(fake.callCount(), std::size(cases));
    // There is one call for each case, as a direct check keeps no result for the next one. All of
    // them start rclone alike, so the first stands for the rest.
    EXPECT_EQ(readLines(fake.call(1) / "args"), std::vector<std::string>{"listremotes"});
    EXPECT_EQ(testsupport::readFile(fake.call(1) / "path"), CloudSyncService::augmentedPath());
}

TEST(CloudRemote, RefusedWhenRcloneCannotSayWhichRemotesExist) {
    testsupport::TempDir dir;
    // In all cases but "missing" the fake prints "backup:", the very name asked for. The check
    // still refuses, because a listing that ended badly or is not valid text counts as no listing;
    // the byte written as \377 cannot occur in UTF-8.
    struct Case {
        std::string what;
        std::string behaviour;  // "" : no rclone at that path
    };
    const Case cases[] = {
        {"missing", ""},
        {"fails after listing it", "printf 'backup:\\n'\nexit 1\n"},
        {"killed after listing it", "printf 'backup:\\n'\nkill -9 $$\n"},
        {"not text", "printf 'backup:\\n\\377:\\n'\n"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        // A folder for each case, so that each fake's calls are counted from 1.
        const fs::path folder = dir / std::to_string(i);
        std::string program = (folder / "no-such-rclone").string();
        // Optional because making a FakeRclone writes its script: the "missing" case must have
        // none, and `program` then keeps the path that does not exist.
        std::optional<FakeRclone> fake;
        if (!cases[i].behaviour.empty()) {
            fake.emplace(folder, cases[i].behaviour);
            program = fake->program();
        }
        const auto check = tallyport::checkCloudRemote("backup", tuning(program));
        EXPECT_EQ(check.verdict, CloudRemoteCheck::Verdict::refused);
        EXPECT_EQ(check.remote, "backup");
        EXPECT_EQ(check.activityLine, refusalLine(listingFailed, "backup"));
        if (fake) {
            // One run: a failed listing is not tried again.
            EXPECT_EQ(fake->callCount(), 1u);
        }
    }
}

TEST(CloudSync, AugmentedPathAndRemoteListing) {
    const char* inherited = std::getenv("PATH");
    EXPECT_EQ(CloudSyncService::augmentedPath(),
              std::string("/opt/homebrew/bin:/usr/local/bin:") + (inherited ? inherited : ""));

    testsupport::TempDir dir;
    // listRemotes is more lenient than the check: it returns what was printed even though the exit
    // status is 1. It skips the empty line and accepts "plain", which has no colon.
    FakeRclone names(dir / "a", "printf 'gdrive:\\n\\nmy box:\\nplain\\n'\nexit 1\n");
    EXPECT_EQ(CloudSyncService::listRemotes(names.program()),
              (std::vector<std::string>{"gdrive", "my box", "plain"}));
    // A single invalid byte discards the whole listing, the good "ok:" line included.
    FakeRclone badText(dir / "b", "printf 'ok:\\n\\377:\\n'\n");
    EXPECT_TRUE(CloudSyncService::listRemotes(badText.program()).empty());
    // Availability follows the exit status: 2 means not available, 0 means available.
    FakeRclone failing(dir / "c", "exit 2\n");
    EXPECT_FALSE(CloudSyncService::isAvailable(failing.program()));
    FakeRclone working(dir / "d", "echo rclone v0\n");
    EXPECT_TRUE(CloudSyncService::isAvailable(working.program()));
    // An empty batch succeeds even though this program exits with 2, so the result does not come
    // from running it. With no files, the two null arguments are accepted as well.
    EXPECT_TRUE(CloudSyncService::uploadBatch("/x", "r", "", {}, nullptr, nullptr, failing.program()));
}

// --- the job's remote, checked once for all of its queues --------------------------------------

// Lists "backup:"; an upload succeeds.
const std::string listsBackup = "[ \"$1\" = listremotes ] && printf 'backup:\\n'\nexit 0\n";

// Counts the runs whose only argument was "listremotes"; each comparison adds 0 or 1. Runs take
// the lowest free number, so 1 to callCount() covers them without gaps. Call it only when the runs
// have finished, as it reads their "args".
std::size_t listingsOf(const FakeRclone& fake) {
    std::size_t listings = 0;
    for (std::size_t n = 1; n <= fake.callCount(); ++n)
        listings += readLines(fake.call(static_cast<int>(n)) / "args") == std::vector<std::string>{"listremotes"};
    return listings;
}

// The refusals a gate hands out, as the job's activity log would show them.
CloudRemoteGate::RefusalSink refusalsTo(LineLog& log) {
    // The closure owns a copy of the sink, but that sink still points at `log`, which must outlive
    // the gate's use of it.
    return [sink = log.sink()](const CloudRemoteCheck& refusal) { sink(refusal.activityLine); };
}

// Drains every queue at once, each from a thread of its own, as a job's destinations finish.
void drainTogether(const std::vector<std::shared_ptr<CloudUploadQueue>>& queues) {
    std::vector<std::thread> drains;
    // Each thread takes its own copy of the shared pointer, so the queue stays alive for as long
    // as its drain runs.
    for (const auto& queue : queues) drains.emplace_back([queue] { queue->waitUntilDrained(); });
    for (auto& drain : drains) drain.join();
}

TEST(CloudRemoteGate, MakingItAndItsQueuesRunsNothingAndOneCheckServesEveryQueue) {
    EXPECT_EQ(CloudRemoteGate::forRemote(" \t ", {}, nullptr), nullptr) << "a blank remote: no upload";

    testsupport::TempDir dir;
    FakeRclone fake(dir.path(), listsBackup);
    LineLog refusals;
    const auto gate = CloudRemoteGate::forRemote(" backup: ", tuning(fake.program(), 1h), refusalsTo(refusals));
    ASSERT_NE(gate, nullptr);
    std::vector<std::shared_ptr<CloudUploadQueue>> queues;
    // Sized once and never grown, since the sinks given to the queues point at these elements.
    std::vector<LineLog> logs(3);
    for (std::size_t i = 0; i < logs.size(); ++i) {
        queues.push_back(CloudUploadQueue::create(gate, "day 1", "/job/d" + std::to_string(i), logs[i].sink(),
                                                  tuning(fake.program(), 1h)));
        queues.back()->enqueue("a.mov");
    }
    // One file in each queue is below the batch size and the delay is an hour, so nothing has
    // needed the remote yet; the check waits for the first batch that is due.
    EXPECT_EQ(fake.callCount(), 0u);
    drainTogether(queues);

    EXPECT_EQ(listingsOf(fake), 1u);
    // One listing for the gate and one upload for each of the three queues.
    ASSERT_EQ(fake.callCount(), 4u);
    std::vector<std::string> roots;
    for (int n = 1; n <= 4; ++n) {
        const auto args = readLines(fake.call(n) / "args");
        // Skipped by its argument and not by its number, so the loop does not depend on the order
        // of the calls.
        if (args.front() == "listremotes") continue;
        ASSERT_GE(args.size(), 3u);
        roots.push_back(args[1]);
        EXPECT_EQ(args[2], "backup:day 1") << "the name as rclone lists it, without the \":\"";
    }
    // The three queues upload from separate threads in no fixed order, so the roots are sorted
    // before the comparison.
    std::sort(roots.begin(), roots.end());
    EXPECT_EQ(roots, (std::vector<std::string>{"/job/d0", "/job/d1", "/job/d2"}));
    for (const auto& log : logs) {
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Cloud: urcare lot de 1 fișier(e) → backup:day 1/…",
                                                         "Cloud: ✔ lot de 1 fișier(e) urcat cu succes."}));
    }
    EXPECT_TRUE(refusals.lines().empty());
    EXPECT_FALSE(gate->hasRefused());
}

TEST(CloudRemoteGate, ARefusalIsSaidOnceAndItsQueuesSendAndSayNothing) {
    struct Case {
        std::string typed;
        std::string line;
        // How often rclone is asked: once for a name it has to look up, never for one that starts
        // with a dash.
        std::size_t listings;
    };
    const Case cases[] = {
        {"archive", refusalLine(notListed, "archive"), 1},
        {" -backup", refusalLine("numele nu poate începe cu „-”", "-backup"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        testsupport::TempDir dir;
        FakeRclone fake(dir.path(), listsBackup);
        LineLog refusals;
        const auto gate = CloudRemoteGate::forRemote(c.typed, tuning(fake.program(), 1h), refusalsTo(refusals));
        ASSERT_NE(gate, nullptr);
        std::vector<std::shared_ptr<CloudUploadQueue>> queues;
        // Shared by both queues, so a line from either one would show up here.
        LineLog queueLines;
        for (int i = 0; i < 2; ++i) {
            queues.push_back(CloudUploadQueue::create(gate, "", "/job", queueLines.sink(), tuning(fake.program(), 1h)));
            for (const auto& p : numberedPaths(30)) queues.back()->enqueue(p);  // a full batch and a partial one
        }
        drainTogether(queues);
        // Two queues with a full and a partial batch each ask the same gate, yet the refusal is
        // handed out once.
        EXPECT_EQ(refusals.lines(), std::vector<std::string>{c.line});
        EXPECT_TRUE(gate->hasRefused());

        // Later files, and the job's cancel, add nothing either.
        for (const auto& queue : queues) queue->enqueue("late.mov");
        drainTogether(queues);
        // A cancel normally reports the files it drops; after a refusal there is no such line, as
        // the refusal has already said that nothing is uploaded.
        for (const auto& queue : queues) queue->cancel();
        drainTogether(queues);
        EXPECT_TRUE(queueLines.lines().empty());
        EXPECT_EQ(refusals.lines().size(), 1u);
        EXPECT_EQ(listingsOf(fake), c.listings);
        EXPECT_EQ(fake.callCount(), c.listings) << "nothing is uploaded";
    }
}

TEST(CloudRemoteGate, ACancelEndsTheCheckAndEachQueueCountsWhatItHeld) {
    testsupport::TempDir dir;
    const fs::path started = dir / "listing";
    // Made before the fake can run, so the script's redirection opens the pipe and does not create
    // an ordinary file of that name.
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    // The listing says it runs, then never answers until it is terminated.
    FakeRclone fake(dir.path(), "[ \"$1\" = listremotes ] || exit 0\n"
                                "echo $$ > '" + started.string() + "'\nexec sleep 1000\n");
    LineLog refusals;
    const auto gate = CloudRemoteGate::forRemote("backup", tuning(fake.program(), 1h), refusalsTo(refusals));
    LineLog first, second;
    const auto one = CloudUploadQueue::create(gate, "", "/job/a", first.sink(), tuning(fake.program(), 1h));
    const auto two = CloudUploadQueue::create(gate, "", "/job/b", second.sink(), tuning(fake.program(), 1h));
    for (const auto& p : numberedPaths(2)) one->enqueue(p);
    for (const auto& p : numberedPaths(3)) two->enqueue(p);
    // Both ask; whichever comes first runs the listing, the other waits for it.
    std::thread drains([&] { drainTogether({one, two}); });
    // The script writes the shell's own process id and then uses exec, which keeps the id, so this
    // number belongs to the sleep that stands for the hanging listing. atol gives 0 for text that
    // is no number, which the next line rejects.
    const pid_t listing = static_cast<pid_t>(std::atol(readFifo(started).c_str()));
    ASSERT_GT(listing, 0);

    one->cancel();  // as the job cancels its queues
    two->cancel();
    drains.join();
    drainTogether({one, two});  // after the cancels' lines
    // Signal 0 sends nothing and only tests for the process. ESRCH means that it is gone and has
    // been reaped, since a process that ended but was not waited for would still be found.
    EXPECT_EQ(::kill(listing, 0), -1) << "the listing is still running";
    EXPECT_EQ(errno, ESRCH);
    // Each queue reports only its own files, 2 and 3, although they shared a single check.
    EXPECT_EQ(first.lines(), std::vector<std::string>{"Cloud: urcare anulată — 2 fișier(e) nu au fost urcate."});
    EXPECT_EQ(second.lines(), std::vector<std::string>{"Cloud: urcare anulată — 3 fișier(e) nu au fost urcate."});
    EXPECT_TRUE(refusals.lines().empty()) << "a listing ended by the cancel refuses nothing";

    // A check cut short is not run again.
    LineLog third;
    // A new queue on the same gate finds the check already ended: its file is not uploaded, no
    // second listing starts, and neither log gains a line.
    const auto late = CloudUploadQueue::create(gate, "", "/job/c", third.sink(), tuning(fake.program(), 1h));
    late->enqueue("late.mov");
    late->waitUntilDrained();
    EXPECT_EQ(fake.callCount(), 1u);
    EXPECT_TRUE(third.lines().empty());
    EXPECT_TRUE(refusals.lines().empty());
}

// The real rclone from Debian, copying to a local folder through an alias remote defined in
// the environment rclone inherits.
class RealRclone : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running. The search uses the same augmented PATH
    // that uploads give rclone, so a copy found only in the added folders counts too.
    void SetUp() override {
        if (platform::findExecutable("rclone", CloudSyncService::augmentedPath()).empty())
            GTEST_SKIP() << "rclone is not installed";
        // An empty config file keeps the user's own remotes out, so "tpdest" from the variables
        // below is the one remote rclone knows.
        testsupport::writeFile(dir_ / "rclone.conf", "");
        fs::create_directories(dir_ / "remote-root");
        ::setenv("RCLONE_CONFIG", (dir_ / "rclone.conf").c_str(), 1);
        ::setenv("RCLONE_CONFIG_TPDEST_TYPE", "alias", 1);
        ::setenv("RCLONE_CONFIG_TPDEST_REMOTE", (dir_ / "remote-root").c_str(), 1);
    }
    // The variables belong to the whole process and every child inherits them, so they are removed
    // again before other tests start programs. Removing one that was never set, as after a skip,
    // does no harm.
    void TearDown() override {
        ::unsetenv("RCLONE_CONFIG");
        ::unsetenv("RCLONE_CONFIG_TPDEST_TYPE");
        ::unsetenv("RCLONE_CONFIG_TPDEST_REMOTE");
    }
    testsupport::TempDir dir_;
};

TEST_F(RealRclone, EveryFileArrivesByteIdentical) {
    const fs::path job = dir_ / "dest" / "Job 1";
    const std::vector<std::string> names = {"a b.mov",         "#hash.txt", ";semi.txt", " leading space.mov",
                                            "trailing space ", "ünïcödé.mov", "A001/C002/deep.bin"};
    // Sizes run from 1000 to 6982 bytes (1000 + 997 * 6) and each file has its own seed, so
    // contents that were swapped between files or cut short would be noticed.
    for (std::size_t i = 0; i < names.size(); ++i)
        testsupport::writeFile(job / names[i], testsupport::patternBytes(1000 + 997 * i, static_cast<unsigned>(i)));
    // On disk but never enqueued, so its absence at the other end shows that the list decides what
    // is copied and not the folder.
    testsupport::writeFile(job / "not-listed.mov", "left behind");
    testsupport::writeFile(job / "bad\nname.mov", "never sent");

    LineLog log;
    CloudUploadQueue::Tuning t;
    // The hour's delay holds the files back until the drain, so they go as one batch. Eight names
    // are enqueued and the batch line counts seven, as the one with the line break is left out.
    // The program keeps its default, which is the installed rclone.
    t.batchDelay = 1h;
    auto queue = CloudUploadQueue::create("tpdest", "/cards/day 1/", job.string(), log.sink(), t);
    for (const auto& n : names) queue->enqueue(n);
    queue->enqueue("bad\nname.mov");
    queue->waitUntilDrained();

    // The folder "/cards/day 1/" ends up below the alias's target with its outer slashes dropped.
    const fs::path arrived = dir_ / "remote-root" / "cards" / "day 1";
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(fs::exists(arrived / names[i]));
        EXPECT_EQ(testsupport::readFile(arrived / names[i]), testsupport::readFile(job / names[i]));
    }
    EXPECT_FALSE(fs::exists(arrived / "not-listed.mov"));
    EXPECT_FALSE(fs::exists(arrived / "bad\nname.mov"));
    EXPECT_TRUE(log.contains("Cloud: urcare lot de 7 fișier(e) → tpdest:/cards/day 1//…"));
    EXPECT_TRUE(log.contains("Cloud: ✔ lot de 7 fișier(e) urcat cu succes."));

    EXPECT_TRUE(CloudSyncService::isAvailable());
    // The config file is empty, so finding "tpdest" here shows that a remote defined by variables
    // alone is listed, which the check in the next test depends on.
    const auto remotes = CloudSyncService::listRemotes();
    EXPECT_NE(std::find(remotes.begin(), remotes.end(), "tpdest"), remotes.end());
}

TEST_F(RealRclone, OnlyAConfiguredRemoteIsAcceptedAndItsUploadArrives) {
    const CloudUploadQueue::Tuning realRclone;
    // Near misses of "tpdest": a path behind it, a shorter name, an inner blank and a longer name.
    // ":local" is different: rclone can use a backend written that way without any configuration,
    // so only the comparison with the listing stops it.
    for (const std::string refused : {"tpdest/../../escape", "tpdes", "tp dest", "tpdest2", ":local"}) {
        SCOPED_TRACE(refused);
        const auto check = tallyport::checkCloudRemote(refused, realRclone);
        EXPECT_EQ(check.verdict, CloudRemoteCheck::Verdict::refused);
        EXPECT_EQ(check.activityLine, refusalLine(notListed, refused));
    }

    const auto check = tallyport::checkCloudRemote(" tpdest: ", realRclone);
    ASSERT_EQ(check.verdict, CloudRemoteCheck::Verdict::accepted) << check.activityLine;
    ASSERT_EQ(check.remote, "tpdest");
    const fs::path job = dir_ / "dest" / "Job 3";
    testsupport::writeFile(job / "A001.mov", "frames");
    LineLog log;
    // The queue gets the name the check returned, not the text that was typed with blanks and a
    // colon.
    auto queue = CloudUploadQueue::create(check.remote, "day 2", job.string(), log.sink(), realRclone);
    queue->enqueue("A001.mov");
    queue->waitUntilDrained();
    EXPECT_EQ(testsupport::readFile(dir_ / "remote-root" / "day 2" / "A001.mov"), "frames");
    EXPECT_TRUE(log.contains("Cloud: ✔ lot de 1 fișier(e) urcat cu succes."));

    // A config rclone cannot read: the remote defined beside it is not trusted either.
    testsupport::writeFile(dir_ / "rclone.conf", "[broken\ntype = alias\n");
    // The reason is the failed listing and not a missing name: with the section header left
    // unclosed, rclone cannot give a list at all.
    EXPECT_EQ(tallyport::checkCloudRemote("tpdest", realRclone).activityLine,
              refusalLine(listingFailed, "tpdest"));
}

TEST_F(RealRclone, AnUnknownRemoteFailsTheBatch) {
    const fs::path job = dir_ / "dest" / "Job 2";
    testsupport::writeFile(job / "present.mov", "here");
    LineLog log;
    // Calls uploadBatch directly, without a queue; the result reports whether rclone succeeded
    // with the batch.
    EXPECT_TRUE(CloudSyncService::uploadBatch(job.string(), "tpdest", "", {"present.mov"}, log.sink()));
    EXPECT_EQ(testsupport::readFile(dir_ / "remote-root" / "present.mov"), "here");
    LineLog failed;
    // The same file and folder as above with only the remote changed, so the failure is due to the
    // remote.
    EXPECT_FALSE(CloudSyncService::uploadBatch(job.string(), "tp-no-such-remote", "", {"present.mov"},
                                               failed.sink()));
    EXPECT_FALSE(failed.lines().empty());  // rclone's own complaint
}

}  // namespace
