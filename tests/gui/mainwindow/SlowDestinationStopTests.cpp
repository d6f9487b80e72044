// A job stopped from the window while one destination is a slow disk that still answers: Cancel,
// "Stop the transfer" on closing the window and on quitting. The slow destination is waited for:
// it ends with every document of a stopped job and is never shown offline. One whose disk stopped
// answering is never waited for beyond the engine's bound. The disks are the tests' FUSE
// passthrough, whose calls answer only after a delay, or not at all, while a flag file exists.
#include "tests/gui/mainwindow/JobTestSupport.h"
#include "tests/support/Gate.h"
#include "tests/support/HoldingPassthrough.h"

#include "Tallyport/app/ApplicationEnd.h"
#include "Tallyport/app/TallyportApp.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/mainwindow/RouteModels.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace jobtest;
using testsupport::writeFile;

#ifdef TP_HOLDING_PASSTHROUGH

class SlowDestinationStopTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }
};

// What a stopped job leaves in a destination that answered: every document, and no temporary.
void expectDocumented(const DestinationResult& result) {
    SCOPED_TRACE(result.destRoot);
    EXPECT_FALSE(result.notAnswering);
    EXPECT_TRUE(result.missingDocuments.empty()) << result.missingDocuments.size() << " missing";
    for (const auto& document : {result.csvPath, result.mhlPath, result.htmlPath, result.pdfPath}) {
        ASSERT_TRUE(document.has_value());
        EXPECT_TRUE(fs::exists(*document)) << *document;
    }
    ASSERT_TRUE(result.targetFolder.has_value());
    EXPECT_TRUE(fs::exists(fs::path(*result.targetFolder) / "offload_checkpoint.json"));
    for (const auto& entry : fs::recursive_directory_iterator(*result.targetFolder)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tppart")) << entry.path();
    }
}

TEST_F(SlowDestinationStopTest, ASlowDestinationStoppedFromTheWindowIsDocumentedAndNeverShownOffline) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    for (const std::string way : {"cancel", "close", "quit"}) {
        SCOPED_TRACE(way);
        testsupport::TempDir tree;
        const fs::path card = tree / "A001", fast = tree / "fast", slow = tree / "slow", flag = tree / "slow.flag";
        for (int i = 1; i <= 10; ++i) {
            writeFile(card / ("C00" + std::to_string(10 + i) + ".MP4"),
                      testsupport::patternBytes(150'000, static_cast<unsigned>(i)));
        }
        fs::create_directories(fast);
        // While the flag exists, every call on the disk answers after 20 ms.
        testsupport::HoldingPassthrough disk(tree / "backing", slow, flag, {"--slow-ms", "20"});
        if (!disk.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << disk.error();

        JobWindow window;
        tallyport::app::TallyportApp app;
        int quits = 0;
        app.setQuit([&quits] {
            ++quits;
            QApplication::closeAllWindows();
        });
        // A stopped job's documents take the slow disk longer than this bound after the cancel,
        // while each of its calls answers far within it. This waits for the engine to give a disk
        // up only once none of its calls has answered for the bound, counted from its last answer:
        // a bound counted from the cancel gives the slow destination up undocumented.
        window.runner().setDestinationSilence(std::chrono::minutes(2), std::chrono::seconds(2));
        guitest::ReadHold hold("C0016.MP4");
        window.runner().setFanOutIO(hold.io());
        window.runner().setFilesInFlight(1);
        window.route({card}, {fast, slow});
        window.name("Nunta", "A001");
        window.content().attemptStart();
        // Five files are copied and the sixth is being read when the disk turns slow.
        ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
        writeFile(flag, "");

        if (way == "cancel") {
            auto* cancel = window->headerBar().findChild<QPushButton*>(QStringLiteral("cancelButton"));
            ASSERT_NE(cancel, nullptr);
            cancel->click();
            hold.release();
            ASSERT_TRUE(window.waitForIdle());
        } else {
            if (way == "close") {
                window->close();
                guitest::settle();
                ASSERT_TRUE(answer(window->stopQuestion(), "quit.stop"));
            } else {
                app.action("shell.quit")->trigger();
                guitest::settle();
                ASSERT_TRUE(answer(qobject_cast<QMessageBox*>(app.quitQuestion()), "quit.stop"));
            }
            hold.release();
            // The window goes (and the application quits) only once the job has ended.
            ASSERT_TRUE(guitest::waitUntil([&] { return !window->isVisible(); }, std::chrono::seconds(60)));
            EXPECT_FALSE(window.runnerState().isRunning);
            EXPECT_EQ(quits, way == "quit" ? 1 : 0);
        }
        guitest::settle();

        const RunnerState& state = window.runnerState();
        EXPECT_EQ(state.lastOutcome, TransferOutcome::cancelled);
        ASSERT_EQ(state.lastResults.size(), 2u);
        for (const DestinationResult& result : state.lastResults) {
            EXPECT_EQ(result.okCount, 5) << result.destRoot;
            expectDocumented(result);
        }
        for (const DestinationLiveState& live : state.destinationStates) EXPECT_TRUE(live.available) << live.destRoot;
        // The result the window shows: both destinations online, their documents openable.
        const std::vector<RouteEndpoint> endpoints = window.content().destinationEndpoints();
        ASSERT_EQ(endpoints.size(), 2u);
        for (const RouteEndpoint& endpoint : endpoints) {
            SCOPED_TRACE(endpoint.path);
            EXPECT_TRUE(endpoint.online);
            EXPECT_EQ(endpoint.reports.size(), 5u);
            for (const auto& report : endpoint.reports) EXPECT_EQ(report.unavailable, "") << report.label;
        }
        fs::remove(flag);
    }
}

// Removes a flag file once `deadline` has passed unless told to stop first: the way out of a disk
// hold for a test whose main thread may itself be stuck in a call to that disk.
class FlagDeadline {
public:
    FlagDeadline(fs::path flag, std::chrono::seconds deadline)
        : thread_([this, flag = std::move(flag), deadline] {
              std::unique_lock lock(mutex_);
              expired_ = !changed_.wait_for(lock, deadline, [this] { return stopped_; });
              fs::remove(flag);
          }) {}
    ~FlagDeadline() { stop(); }
    // Removes the flag now; true when the deadline had passed first.
    bool stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        return expired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    bool expired_ = false;
    std::thread thread_;
};

// A destination silent for ten seconds mid-job, well within the bound it is given: after a few
// seconds it reads "not answering", with the time left until it is given up, and the centre drops
// its rates and its estimate; once the disk answers again it writes, and the job ends verified.
TEST_F(SlowDestinationStopTest, ADestinationSilentForTenSecondsReadsNotAnsweringWithNoRate) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir tree;
    const fs::path card = tree / "A001", fast = tree / "fast", silent = tree / "silent", flag = tree / "silent.flag";
    for (int i = 1; i <= 10; ++i) {
        writeFile(card / ("C00" + std::to_string(10 + i) + ".MP4"),
                  testsupport::patternBytes(150'000, static_cast<unsigned>(i)));
    }
    fs::create_directories(fast);
    testsupport::HoldingPassthrough disk(tree / "backing", silent, flag, {"--hold", "all"});
    if (!disk.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << disk.error();

    JobWindow window;
    window.runner().setDestinationSilence(std::chrono::minutes(2), std::chrono::seconds(2));
    guitest::ReadHold hold("C0016.MP4");
    window.runner().setFanOutIO(hold.io());
    window.runner().setFilesInFlight(1);
    window.route({card}, {fast, silent});
    window.name("Nunta", "A001");
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    writeFile(flag, "");
    hold.release();
    auto silentEndpoint = [&] {
        for (const RouteEndpoint& e : window.content().destinationEndpoints()) {
            if (e.path == silent.string()) return e;
        }
        return RouteEndpoint{};
    };
    const std::string told = L::t("fig.notAnswering").substr(0, L::t("fig.notAnswering").find("%@"));
    ASSERT_TRUE(
        guitest::waitUntil([&] { return silentEndpoint().secondary.rfind(told, 0) == 0; }, std::chrono::seconds(20)))
        << silentEndpoint().secondary;
    const RouteEndpoint shown = silentEndpoint();
    EXPECT_TRUE(shown.warning);
    EXPECT_TRUE(shown.online);
    EXPECT_EQ(shown.activity, DeviceActivity::idle);
    // "given up in 1:5x": most of the two minutes are left.
    const std::optional<int> left = window.runnerState().destinationStates[1].givenUpInSeconds;
    ASSERT_TRUE(left.has_value());
    EXPECT_GT(*left, 100);
    EXPECT_LE(*left, 117);
    const RouteNodeModel node = window.content().routeNode();
    EXPECT_FALSE(node.rateText.has_value());
    EXPECT_FALSE(node.etaText.has_value());
    window->refresh();
    guitest::settle();
    auto* speed = window->findChild<QWidget*>(QStringLiteral("footerSpeed"));
    ASSERT_NE(speed, nullptr);
    EXPECT_FALSE(speed->isVisible()) << "the footer still shows a rate";
    // The column says it too, as a warning: never "No incidents so far".
    const IncidentColumnModel column = window.content().incidentColumn();
    ASSERT_EQ(column.incidents.size(), 1u);
    EXPECT_EQ(column.incidents[0].id, "not-answering-" + silent.string());
    EXPECT_EQ(column.incidents[0].severity, Incident::Severity::warning);
    EXPECT_EQ(column.status, RouteStatus::warning);
    EXPECT_NE(column.headline, L::t("incidents.none"));
    guitest::settle();
    guitest::saveScreenshot(window.get(), "safety", "destination-not-answering-en-light");

    fs::remove(flag);
    ASSERT_TRUE(window.waitForIdle());
    EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success);
    EXPECT_FALSE(window.runnerState().destinationStates[1].givenUpInSeconds.has_value());
}

// A destination whose disk stops answering while the job runs: "Stop the transfer" on closing
// closes the window once the engine has given that disk up, and the window never waits on the
// disk itself. The writers stop at the cancel, and the close of a stopped copy's temporary waits
// on the silent disk like any other call of it.
TEST_F(SlowDestinationStopTest, StopOnCloseNeverWaitsOnADestinationThatStoppedAnswering) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir tree;
    const fs::path card = tree / "A001", fast = tree / "fast", silent = tree / "silent", flag = tree / "silent.flag";
    for (int i = 1; i <= 10; ++i) {
        writeFile(card / ("C00" + std::to_string(10 + i) + ".MP4"),
                  testsupport::patternBytes(150'000, static_cast<unsigned>(i)));
    }
    fs::create_directories(fast);
    // While the flag exists, no call on the disk returns.
    testsupport::HoldingPassthrough disk(tree / "backing", silent, flag, {"--hold", "all"});
    if (!disk.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << disk.error();

    JobWindow window;
    window.runner().setDestinationSilence(std::chrono::minutes(2), std::chrono::seconds(2));
    guitest::ReadHold hold("C0016.MP4");
    window.runner().setFanOutIO(hold.io());
    window.runner().setFilesInFlight(1);
    window.route({card}, {fast, silent});
    window.name("Nunta", "A001");
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    writeFile(flag, "");
    FlagDeadline deadline(flag, std::chrono::seconds(30));

    window->close();
    guitest::settle();
    ASSERT_TRUE(answer(window->stopQuestion(), "quit.stop"));
    hold.release();
    const bool closed = guitest::waitUntil([&] { return !window->isVisible(); }, std::chrono::seconds(30));
    const bool heldToTheEnd = !deadline.stop();
    EXPECT_TRUE(closed && heldToTheEnd) << "the window waited on the silent disk";
    guitest::settle();

    const RunnerState& state = window.runnerState();
    EXPECT_EQ(state.lastOutcome, TransferOutcome::cancelled);
    ASSERT_EQ(state.lastResults.size(), 2u);
    expectDocumented(state.lastResults[0]);
    EXPECT_TRUE(state.lastResults[1].notAnswering);
    // The silent destination is offline, and says its documents cannot be opened.
    const std::vector<RouteEndpoint> endpoints = window.content().destinationEndpoints();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_TRUE(endpoints[0].online);
    EXPECT_FALSE(endpoints[1].online);
}

// A stop signal to the application while a job runs (a session manager's SIGTERM, a closed
// terminal's SIGHUP, Ctrl-C): the job is cancelled as a quit's stop answer would cancel it, every
// destination is documented, and the application quits once the job has ended. Run in a program of
// its own whose stop signals are blocked from its start (as the application blocks them), so that
// the signal is the application's to take.
TEST(StopSignal, ASignalMidJobCancelsTheJobDocumentsItsDestinationsAndQuits) {
    if (!std::getenv("TP_TEST_STOP_SIGNALS")) {
        for (const char* signal : {"TERM", "HUP", "INT"}) {
            SCOPED_TRACE(signal);
            platform::ProcessOptions options;
            options.program = fs::read_symlink("/proc/self/exe").string();
            options.arguments = {
                "--gtest_filter=StopSignal.ASignalMidJobCancelsTheJobDocumentsItsDestinationsAndQuits"};
            std::map<std::string, std::string> environment;
            for (char** entry = environ; *entry; ++entry) {
                const std::string text = *entry;
                const auto equals = text.find('=');
                if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
            }
            environment["TP_TEST_STOP_SIGNALS"] = signal;
            options.environment = std::move(environment);
            // Only against a hang of the test itself.
            options.timeout = std::chrono::minutes(3);
            const platform::ProcessResult result = platform::Process::run(std::move(options));
            EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
            EXPECT_NE(result.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << result.standardOutput;
        }
        return;
    }
    const std::string name = std::getenv("TP_TEST_STOP_SIGNALS");
    const int signal = name == "TERM" ? SIGTERM : name == "HUP" ? SIGHUP : SIGINT;
    testsupport::TempDir tree;
    const fs::path card = tree / "A001", first = tree / "first", second = tree / "second";
    for (int i = 1; i <= 6; ++i)
        writeFile(card / ("C00" + std::to_string(10 + i) + ".MP4"),
                  testsupport::patternBytes(100'000, static_cast<unsigned>(i)));
    fs::create_directories(first);
    fs::create_directories(second);

    JobWindow window;
    tallyport::app::TallyportApp app;
    int quits = 0;
    app.setQuit([&quits] {
        ++quits;
        QApplication::closeAllWindows();
    });
    bool taken = false;
    tallyport::app::StopSignals stops([&app, &taken](int) {
        app.endNow();
        taken = true;
    });
    guitest::ReadHold hold("C0014.MP4");
    window.runner().setFanOutIO(hold.io());
    window.runner().setFilesInFlight(1);
    window.route({card}, {first, second});
    window.name("Nunta", "A001");
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    // The signal is taken on the window's thread, which cancels the job; it stops at its held read.
    ASSERT_TRUE(guitest::waitUntil([&] { return taken; }));
    hold.release();
    ASSERT_TRUE(guitest::waitUntil([&] { return !window->isVisible(); }, std::chrono::seconds(60)));
    EXPECT_EQ(quits, 1);
    const RunnerState& state = window.runnerState();
    EXPECT_FALSE(state.isRunning);
    EXPECT_EQ(state.lastOutcome, TransferOutcome::cancelled);
    ASSERT_EQ(state.lastResults.size(), 2u);
    for (const DestinationResult& result : state.lastResults) {
        EXPECT_EQ(result.okCount, 3) << result.destRoot;
        expectDocumented(result);
    }
}

#endif  // TP_HOLDING_PASSTHROUGH

}  // namespace
