// Runs under ThreadSanitizer
#include "Tallyport/records/DiagnosticLog.h"
#include "Tallyport/records/StructuredLog.h"

#include "tests/records/RecordingSink.h"
#include "tests/support/AppendedLines.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tallyport::LogLevel;
using tallyport::StructuredLog;

namespace {

std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::readFile(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

constexpr int threads = 8;
constexpr int perThread = 300;

TEST(StructuredLogConcurrency, EveryRecordWholeAndEachCallersOrderKeptAcrossRotations) {
    testsupport::TempDir dir;
    auto config = StructuredLog::Config::standard();
    config.directory = dir.path();
    config.maxBytes = 64 * 1024;  // rotates many times during the run
    config.maxFiles = 40;         // and keeps every file, so nothing is pruned
    auto sink = std::make_shared<RecordingSink>();
    StructuredLog log(config, "feedc0de", {}, sink);

    std::atomic<bool> done{false};
    // Readers of the shared state run beside the writers.
    std::thread watcher([&] {
        while (!done.load()) {
            (void)log.lastWriteError();
            (void)log.debugUntilRelaunch();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                log.log(LogLevel::info, "worker", "worker.step", "step of a worker with password=secret" + std::to_string(i),
                        std::nullopt, std::nullopt,
                        tallyport::LogFields{{"thread", std::to_string(t)}, {"seq", std::to_string(i)}});
            if (t == 0) log.setDebugUntilRelaunch(true);
        });
    for (auto& w : writers) w.join();
    log.flush();
    done = true;
    watcher.join();

    EXPECT_EQ(log.lastWriteError(), std::nullopt);
    const auto files = log.logFiles();
    ASSERT_GT(files.size(), 3u) << "the run should have rotated";
    ASSERT_LT(files.size(), static_cast<std::size_t>(config.maxFiles)) << "no file may have been dropped";
    std::map<int, int> next;
    int total = 0;
    // Oldest rotated file first, the current file last.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        EXPECT_LE(fs::file_size(*it), static_cast<std::uintmax_t>(config.maxBytes));
        for (const auto& line : lines(*it)) {
            const auto r = nlohmann::json::parse(line);  // throws on a torn or interleaved line
            if (r["event"] != "worker.step") continue;
            const int t = std::stoi(r["fields"]["thread"].get<std::string>());
            const int seq = std::stoi(r["fields"]["seq"].get<std::string>());
            EXPECT_EQ(seq, next[t]) << "thread " << t;
            next[t] = seq + 1;
            EXPECT_EQ(r["msg"], "step of a worker with password=<redacted>");
            ++total;
        }
    }
    EXPECT_EQ(total, threads * perThread);
    EXPECT_EQ(sink->entries().size(), static_cast<std::size_t>(threads * perThread + 1));
}

TEST(DiagnosticLogConcurrency, LinesNeverInterleaveAndKeepEachWritersOrder) {
    auto sink = std::make_shared<RecordingSink>();
    tallyport::SystemLogSink::setCurrent(sink);
    // Both logs are the process's: only what this test writes is looked at.
    tallyport::LogFile::shared().flush();
    StructuredLog::shared().flush();
    const testsupport::AppendedLines textLog(tallyport::DiagnosticLog::fileURL());
    const testsupport::AppendedLines structuredLog(StructuredLog::shared().currentFile());
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            const tallyport::DiagnosticLog log("conc" + std::to_string(t));
            for (int i = 0; i < perThread; ++i)
                log.write(tallyport::DiagnosticLog::Level::info, "line " + std::to_string(i) + "\nof a writer");
        });
    for (auto& w : writers) w.join();
    tallyport::LogFile::shared().flush();
    StructuredLog::shared().flush();
    tallyport::SystemLogSink::setCurrent(nullptr);

    std::map<int, int> next;
    int total = 0;
    for (const auto& line : textLog.lines()) {
        const auto open = line.find(" [conc");
        if (open == std::string::npos) continue;
        const int t = std::stoi(line.substr(open + 6));
        const auto text = line.substr(line.find("] ") + 2);
        EXPECT_EQ(text, "line " + std::to_string(next[t]) + " \u23CE of a writer") << line;
        ++next[t];
        ++total;
    }
    EXPECT_EQ(total, threads * perThread);

    int mirrored = 0;
    for (const auto& line : structuredLog.lines())
        if (nlohmann::json::parse(line)["component"].get<std::string>().rfind("conc", 0) == 0) ++mirrored;
    EXPECT_EQ(mirrored, threads * perThread);
    int systemLogged = 0;
    for (const auto& e : sink->entries()) systemLogged += e.category.rfind("conc", 0) == 0;
    EXPECT_EQ(systemLogged, threads * perThread);
}

}  // namespace
