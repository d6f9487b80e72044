// The Cloud tab against the real rclone with a configuration of the test's own, against a
// program that is not there, and against a stand-in that holds its answer until released, so
// that the window can be rebuilt or closed while rclone is still being asked.
#include "Tallyport/engine/settings/JobSettings.h"
#include "platform/Process.h"
#include "tests/gui/settingswindow/SettingsTestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestSupport.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace settingstest;
using tallyport::CloudSyncService;
using tallyport::JobSettings;
namespace fs = std::filesystem;

class SettingsCloudTest : public SettingsWindowTest {
protected:
    void TearDown() override {
        SettingsWindowTest::TearDown();
        JobSettings::shared().setCloudRemote("");
        JobSettings::shared().setCloudRemoteFolder("");
        ::unsetenv("RCLONE_CONFIG");
    }

    void useRealRclone(const std::string& config) {
        if (platform::findExecutable("rclone", CloudSyncService::augmentedPath()).empty())
            GTEST_SKIP() << "rclone is not installed";
        testsupport::writeFile(dir_ / "rclone.conf", config);
        ::setenv("RCLONE_CONFIG", (dir_ / "rclone.conf").c_str(), 1);
    }
    QWidget* showCloud() { return showTab("settingsTab.cloud"); }
    bool answered() const { return !control<QProgressBar>("loading")->isVisibleTo(window_.get()); }
    std::vector<std::string> items() const {
        std::vector<std::string> texts;
        auto* picker = control<QComboBox>("cloudRemote");
        for (int index = 0; index < picker->count(); ++index) texts.push_back(picker->itemText(index).toStdString());
        return texts;
    }

    testsupport::TempDir dir_;
};

TEST_F(SettingsCloudTest, TheRemotesRcloneListsAreOfferedAfterDisabled) {
    useRealRclone("[zeta]\ntype = local\n\n[my drive]\ntype = local\n\n[alpha]\ntype = local\n");
    open();
    QWidget* tab = showCloud();
    EXPECT_TRUE(control<QProgressBar>("loading")->isVisibleTo(tab));
    ASSERT_TRUE(guitest::waitUntil([this] { return answered(); }));
    EXPECT_EQ(items(), (std::vector<std::string>{tallyport::L::t("settings.cloudNone"), "alpha", "my drive", "zeta"}));
    auto* picker = control<QComboBox>("cloudRemote");
    auto* folder = control<QLineEdit>("cloudRemoteFolder");
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_FALSE(folder->isVisibleTo(tab));

    picker->setCurrentIndex(picker->findText(QStringLiteral("my drive")));
    guitest::settle();
    EXPECT_EQ(JobSettings::shared().cloudRemote(), "my drive");
    EXPECT_TRUE(folder->isVisibleTo(tab));
    EXPECT_TRUE(window_->findChild<QLabel*>(QStringLiteral("caption:settings.cloudHint"))->isVisibleTo(tab));
    folder->setFocus();
    QTest::keyClicks(folder, QStringLiteral("Shoots/Day 1"));
    EXPECT_EQ(JobSettings::shared().cloudRemoteFolder(), "Shoots/Day 1");

    picker->setCurrentIndex(0);
    guitest::settle();
    EXPECT_EQ(JobSettings::shared().cloudRemote(), "");
    EXPECT_FALSE(folder->isVisibleTo(tab));
    EXPECT_EQ(JobSettings::shared().cloudRemoteFolder(), "Shoots/Day 1");

    // A remote a transfer profile set that rclone does not list selects nothing and is kept.
    JobSettings::shared().setCloudRemote("gone");
    guitest::settle();
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(JobSettings::shared().cloudRemote(), "gone");
    EXPECT_TRUE(folder->isVisibleTo(tab));
}

TEST_F(SettingsCloudTest, WithNoRemoteOnlyDisabledIsOffered) {
    useRealRclone("");
    open();
    QWidget* tab = showCloud();
    ASSERT_TRUE(guitest::waitUntil([this] { return answered(); }));
    EXPECT_EQ(items(), (std::vector<std::string>{tallyport::L::t("settings.cloudNone")}));
    EXPECT_TRUE(control<QComboBox>("cloudRemote")->isVisibleTo(tab));
    EXPECT_FALSE(control<QLineEdit>("cloudRemoteFolder")->isVisibleTo(tab));
    EXPECT_FALSE(control<QLabel>("unavailable")->isVisibleTo(tab));
}

TEST_F(SettingsCloudTest, AMissingProgramShowsTheUnavailableTextAndKeepsTheRemote) {
    JobSettings::shared().setCloudRemote("kept");
    SettingsWindowOptions options;
    options.rclone = (dir_ / "no-rclone-here").string();
    open(options);
    QWidget* tab = showCloud();
    ASSERT_TRUE(guitest::waitUntil([this] { return answered(); }));
    auto* unavailable = control<QLabel>("unavailable");
    EXPECT_TRUE(unavailable->isVisibleTo(tab));
    EXPECT_EQ(unavailable->text().toStdString(), tallyport::L::t("settings.cloudUnavailable"));
    EXPECT_TRUE(guitest::nearColour(unavailable->palette().color(QPalette::WindowText), tallyport::ui::TP::warning().resolve(), 0));
    EXPECT_FALSE(control<QComboBox>("cloudRemote")->isVisibleTo(tab));
    EXPECT_FALSE(control<QLineEdit>("cloudRemoteFolder")->isVisibleTo(tab));
    EXPECT_EQ(JobSettings::shared().cloudRemote(), "kept");
}

// The stand-in answers "version" only once the test opens its gate (a FIFO), so the answer
// certainly arrives after the language changed; it must be dropped, not applied to a tab that
// was deleted with the old content.
TEST_F(SettingsCloudTest, AnAnswerArrivingAfterTheLanguageChangedIsDropped) {
    const fs::path gate = dir_ / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const fs::path program = dir_ / "rclone";
    testsupport::writeFile(program, "#!/bin/sh\ncase \"$1\" in\n  version) cat '" + gate.string() +
                                        "' >/dev/null; echo 'rclone v1' ;;\n  listremotes) echo 'late:' ;;\nesac\n");
    fs::permissions(program, fs::perms::owner_all);
    SettingsWindowOptions options;
    options.rclone = program.string();
    open(options);
    showCloud();
    LanguageStore::shared().setLang(AppLanguage::es);
    guitest::settle();
    EXPECT_EQ(window_->tabs()->currentIndex(), 0);
    // The new Cloud tab has not been shown, so it asks nothing and shows nothing yet.
    EXPECT_EQ(items(), (std::vector<std::string>{tallyport::L::t("settings.cloudNone")}));

    const int writer = ::open(gate.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ::close(writer);
    // Closing the window waits for the question still running; its answer is then posted and
    // must find nothing to write to.
    window_.reset();
    guitest::settle();
}

}  // namespace
