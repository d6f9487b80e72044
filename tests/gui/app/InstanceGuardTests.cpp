// Two starts of the application meet through the guard: real helper processes in a private
// runtime folder, the holder killed with SIGKILL as a crash would.
#include "tests/support/TestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Starts the helper on `folder` and reads its first line (it blocks until the role is known).
std::string startHelper(QProcess& process, const std::filesystem::path& folder) {
    process.start(QStringLiteral(TP_GUARD_HELPER), {QString::fromStdString(folder.string())});
    // A failure comes back as text, so the caller's comparison with the expected role prints what
    // went wrong.
    if (!process.waitForStarted(30000)) return "not started";
    // Data can arrive in pieces, so the wait is repeated until a whole line is there.
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(60000)) return "no answer";
    }
    return process.readLine().trimmed().toStdString();
}

// Reads one more line from a running helper, such as the "activated" a holder prints for a later
// start.
std::string nextLine(QProcess& process) {
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(60000)) return "no answer";
    }
    return process.readLine().trimmed().toStdString();
}

TEST(InstanceGuardTest, ASecondStartHandsOverAndACrashedHolderIsReplaced) {
    testsupport::TempDir runtime;
    const std::filesystem::path folder = runtime.path() / "Tallyport";

    QProcess first;
    ASSERT_EQ(startHelper(first, folder), "holder");
    // The guard makes the folder itself, with access for its owner only (0700).
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    QProcess second;
    EXPECT_EQ(startHelper(second, folder), "handed over");
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(nextLine(first), "activated");

    // The kernel drops a dead holder's lock; its socket file stays behind and is replaced.
    first.kill();
    // A kill only sends the signal. The lock is free once the process has ended, so the third
    // start must wait for that.
    ASSERT_TRUE(first.waitForFinished(60000));
    QProcess third;
    EXPECT_EQ(startHelper(third, folder), "holder");
    QProcess fourth;
    EXPECT_EQ(startHelper(fourth, folder), "handed over");
    ASSERT_TRUE(fourth.waitForFinished(60000));
    EXPECT_EQ(fourth.exitCode(), 0);
    EXPECT_EQ(nextLine(third), "activated");
    third.kill();
    third.waitForFinished(60000);
}

// All five are started before any answer is read, so they race for the guard. One must win, and
// the four others must each reach it.
TEST(InstanceGuardTest, FiveSimultaneousStartsLeaveOneHolder) {
    testsupport::TempDir runtime;
    const QString folder = QString::fromStdString((runtime.path() / "Tallyport").string());
    std::vector<std::unique_ptr<QProcess>> starts;
    for (int i = 0; i < 5; ++i) {
        starts.push_back(std::make_unique<QProcess>());
        starts.back()->start(QStringLiteral(TP_GUARD_HELPER), {folder});
    }
    int holders = 0;
    int handedOver = 0;
    QProcess* holder = nullptr;
    for (auto& start : starts) {
        // An answer such as "no answer" is counted as neither role, so the totals below would fall
        // short.
        const std::string role = nextLine(*start);
        if (role == "holder") {
            ++holders;
            holder = start.get();
        } else if (role == "handed over") {
            ++handedOver;
        }
    }
    EXPECT_EQ(holders, 1);
    EXPECT_EQ(handedOver, 4);
    ASSERT_NE(holder, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(nextLine(*holder), "activated");
    for (auto& start : starts) {
        // The helpers that handed over have already exited, and killing them again does nothing.
        start->kill();
        start->waitForFinished(60000);
    }
}

TEST(InstanceGuardTest, ATooLongSocketPathRunsUnguarded) {
    testsupport::TempDir runtime;
    // A socket address on Linux has room for 108 bytes, which this one name of 120 exceeds. As a
    // folder name it is still valid, the limit there being 255.
    const std::filesystem::path folder = runtime.path() / std::string(120, 'r');
    QProcess process;
    EXPECT_EQ(startHelper(process, folder), "unguarded");
    process.waitForFinished(60000);
}

}  // namespace
