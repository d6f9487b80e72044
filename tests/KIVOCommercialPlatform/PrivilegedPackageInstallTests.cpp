// The install script for real, as root, through a stand-in elevator (pkexec would ask for a
// password), with apt-get pointed at a private root so the machine's own packages are untouched.

#include "KIVOCommercialPlatform/PrivilegedPackageInstall.h"
#include "tests/KIVOCommercialPlatform/DebFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>


using kivo::PrivilegedPackageInstall;
using Kind = PrivilegedPackageInstall::Outcome::Kind;
namespace fs = std::filesystem;

namespace {

class PrivilegedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves out the test body, but the teardown still runs and so has to check
        // for root itself.
        if (::geteuid() != 0) GTEST_SKIP() << "the install runs as root; this test needs root to stand in for pkexec";
        // Notes the package path the script hands over (its last argument), so the test can see
        // that the working folder around it is gone afterwards.
        testsupport::writeFile(work_ / "noting", "#!/bin/sh\nfor last; do :; done\necho \"$last\" >> \"$0.used\"\nexec \"$@\"\n");
        // The script is started as a program and needs the execute bit. It ends in exec, so
        // apt-get's own exit status comes back unchanged.
        fs::permissions(work_ / "noting", fs::perms::owner_all);
    }

    void TearDown() override {
        // There are no notes when a run ended before the install command, for example on a wrong
        // hash.
        if (::geteuid() != 0 || !fs::exists(work_ / "noting.used")) return;
        const std::string used = testsupport::readFile(work_ / "noting.used");
        std::size_t start = 0;
        // One path per line. The loop relies on the newline that echo puts after each, as the next
        // start is counted from it.
        while (start < used.size()) {
            const auto end = used.find('\n', start);
            const fs::path package = used.substr(start, end - start);
            EXPECT_EQ(package.parent_path().parent_path(), "/var/tmp");
            EXPECT_EQ(package.parent_path().filename().string().rfind("kivo-update.", 0), 0u) << package;
            EXPECT_FALSE(fs::exists(package.parent_path())) << "left behind: " << package.parent_path();
            start = end + 1;
        }
    }

    fs::path root() const { return apt_.root; }

    // Takes the hash separately so that a test can pass one that does not belong to the file.
    PrivilegedPackageInstall install(const fs::path& deb, const std::string& hash) const {
        PrivilegedPackageInstall i;
        i.packagePath = deb.string();
        i.sha256 = hash;
        i.elevator = apt_.elevator.string();
        i.installCommand = apt_.installCommand();
        // Goes in front, making the command the noting script, then apt-get with its options, and
        // the package path as the last word.
        i.installCommand.insert(i.installCommand.begin(), (work_ / "noting").string());
        return i;
    }

    // Uses the file's own digest, so the hash check passes and the test is about what follows it.
    PrivilegedPackageInstall install(const fs::path& deb) const {
        return install(deb, *kivo::DebPackageVerifier::sha256Hex(deb.string()));
    }

    std::string installedVersion() const { return apt_.installedVersion(); }

    // The program prints the version, so reading the installed file shows whose contents were
    // unpacked, independently of dpkg's record.
    fs::path deb(const std::string& version, const std::string& depends = {}, const std::string& name = "u.deb") const {
        testsupport::DebRecipe recipe;
        recipe.version = version;
        recipe.depends = depends;
        recipe.marker = version;
        return testsupport::buildDeb(work_.path(), recipe, name);
    }

    testsupport::TempDir work_;
    // Must stay below the folder it is built in, since members are initialised in declaration
    // order.
    testsupport::PrivateAptRoot apt_{work_.path()};
};

TEST_F(PrivilegedInstall, InstallsTheCopyItProved) {
    const auto outcome = install(deb("1.2.0-7")).runElevated();
    EXPECT_EQ(outcome, (PrivilegedPackageInstall::Outcome{Kind::installed, {}})) << outcome.debugText();
    EXPECT_EQ(installedVersion(), "1.2.0-7");
    // The record and the file are checked apart: one shows the package as configured, the other
    // that its contents arrived.
    EXPECT_EQ(testsupport::readFile(root() / "usr/bin/tallyport"), "#!/bin/sh\necho 1.2.0-7\n");
}

TEST_F(PrivilegedInstall, AnOddPathIsOnlyEverAPath) {
    // Quotes, command substitution in both spellings and a semicolon would each take effect if the
    // path were pasted into shell text.
    const fs::path odd = work_ / "it's a \"deb\" $(touch pwned) `touch pwned2`; -x";
    fs::create_directories(odd);
    const auto package = deb("1.2.0-7", {}, "u.deb");
    // Built under a plain name and moved afterwards, so the odd path is met only by the install.
    // The file name also starts like an option.
    fs::rename(package, odd / "-n u pkg's.deb");
    const auto outcome = install(odd / "-n u pkg's.deb").runElevated();
    EXPECT_EQ(outcome.kind, Kind::installed) << outcome.debugText();
    EXPECT_EQ(installedVersion(), "1.2.0-7");
    EXPECT_FALSE(fs::exists(work_ / "pwned"));
    // A touch with a relative name would write to the current directory, so that is looked at as
    // well as the work folder.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(PrivilegedInstall, ACopyWithAnotherHashIsNeverInstalled) {
    const auto package = deb("1.2.0-7");
    // 64 hex digits are well formed, so the script really runs and has to find the difference by
    // comparing.
    const auto outcome = install(package, std::string(64, 'a')).runElevated();
    EXPECT_EQ(outcome, (PrivilegedPackageInstall::Outcome{Kind::hashMismatch, {}})) << outcome.debugText();
    EXPECT_EQ(installedVersion(), "");

    // Upper-case digits pass the form check but never equal sha256sum's output.
    std::string upper = *kivo::DebPackageVerifier::sha256Hex(package.string());
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(install(package, upper).runElevated().kind, Kind::hashMismatch);
    EXPECT_EQ(installedVersion(), "");
}

TEST_F(PrivilegedInstall, DowngradesAndUnmetDependenciesAreRefusedBeforeUnpacking) {
    // The installed 1.3.0-1 is the state that both refusals below must leave as it is, hence the
    // assertions.
    ASSERT_EQ(install(deb("1.3.0-1", {}, "new.deb")).runElevated().kind, Kind::installed);
    ASSERT_EQ(installedVersion(), "1.3.0-1");

    // apt-get with -y does not downgrade unless told to explicitly, and the command carries no
    // such option.
    const auto older = install(deb("1.2.0-7", {}, "old.deb")).runElevated();
    EXPECT_EQ(older.kind, Kind::installerFailed) << older.debugText();
    EXPECT_NE(older.message.find("downgraded"), std::string::npos) << older.message;
    EXPECT_EQ(installedVersion(), "1.3.0-1");

    // The private root has no package sources, so nothing could supply this dependency.
    const auto unmet = install(deb("1.4.0-1", "libtallyport-missing-runtime9 (>= 1.0)", "unmet.deb")).runElevated();
    EXPECT_EQ(unmet.kind, Kind::installerFailed) << unmet.debugText();
    EXPECT_EQ(unmet.message.rfind("E: ", 0), 0u) << unmet.message;
    EXPECT_EQ(installedVersion(), "1.3.0-1");
    // Still the text of 1.3.0-1, so neither refused package got as far as replacing files.
    EXPECT_EQ(testsupport::readFile(root() / "usr/bin/tallyport"), "#!/bin/sh\necho 1.3.0-1\n");
}

// A shell reports 126 for a command it may not execute, the same status pkexec gives for a
// dismissed prompt. The script has to keep the two apart, or a broken installer would look like
// the user's choice.
TEST_F(PrivilegedInstall, ACommandThatCannotRunFailsAndIsNotACancellation) {
    testsupport::writeFile(work_ / "not-executable", "#!/bin/sh\nexit 0\n");
    auto i = install(deb("1.2.0-7"));
    i.installCommand = {(work_ / "not-executable").string()};
    const auto notExecutable = i.runElevated();
    EXPECT_EQ(notExecutable.kind, Kind::installerFailed) << notExecutable.debugText();
    EXPECT_NE(notExecutable.message.find("Permission denied"), std::string::npos) << notExecutable.message;

    // A command that does not exist gives 127 in a shell and must end the same way.
    i.installCommand = {(work_ / "no-such-program").string()};
    EXPECT_EQ(i.runElevated().kind, Kind::installerFailed);
    EXPECT_EQ(installedVersion(), "");
}

// The package is good in every row and the elevator never starts the script, so the outcome rests
// on the elevator's status and error text alone.
TEST_F(PrivilegedInstall, TheElevatorsOwnAnswers) {
    const auto package = deb("1.2.0-7");
    struct Case {
        const char* name;
        const char* script;  // "" for no elevator at all
        PrivilegedPackageInstall::Outcome expected;
    };
    const Case cases[] = {
        {"prompt dismissed", "#!/bin/sh\nexit 126\n", {Kind::cancelled, {}}},
        {"not authorized", "#!/bin/sh\necho 'Error executing command as another user: Not authorized' >&2\nexit 127\n",
         {Kind::installerFailed, "Error executing command as another user: Not authorized"}},
        {"missing", "", {Kind::installerFailed, "__missing__"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto i = install(package);
        // For the row without a script this path is never created, so starting it fails.
        i.elevator = (work_ / (std::string("elevator-") + (c.script[0] ? "x" : "missing"))).string();
        if (c.script[0]) {
            testsupport::writeFile(i.elevator, c.script);
            fs::permissions(i.elevator, fs::perms::owner_all);
        }
        const auto outcome = i.runElevated();
        // This message contains the elevator's path, which is known only inside the loop, so it
        // cannot stand in the table.
        if (c.expected.message == "__missing__") {
            EXPECT_EQ(outcome.kind, Kind::installerFailed);
            EXPECT_EQ(outcome.message, i.elevator + ": No such file or directory");
        } else {
            EXPECT_EQ(outcome, c.expected) << outcome.debugText();
        }
        // Removing a file that is not there is no error, so the row without an elevator passes
        // here too.
        fs::remove(i.elevator);
    }
    EXPECT_EQ(installedVersion(), "");
}

TEST_F(PrivilegedInstall, AMalformedHashStartsNothing) {
    // Leaves a file beside itself as soon as it is started, so the absence of that file shows that
    // the elevator was not called.
    testsupport::writeFile(work_ / "recording-elevator", "#!/bin/sh\ntouch \"$0.ran\"\nexec \"$@\"\n");
    fs::permissions(work_ / "recording-elevator", fs::perms::owner_all);
    const auto package = deb("1.2.0-7");
    // One digit short, the right length with a letter outside hex, empty, and shell text filled up
    // to 64 characters (9 + 55), which a check of the length alone would let through.
    for (const std::string& hash : {std::string(63, 'a'), std::string(64, 'g'), std::string(), "$(reboot)" + std::string(55, 'a')}) {
        auto i = install(package, hash);
        i.elevator = (work_ / "recording-elevator").string();
        EXPECT_EQ(i.runElevated().kind, Kind::hashMismatch);
    }
    EXPECT_FALSE(fs::exists(work_ / "recording-elevator.ran"));
}

// Status 0 means installed even if the marker is in the text, and 126 means cancelled. Otherwise
// the marker makes a mismatch, even among other lines, and the rest becomes the installer's
// message with the blanks around it trimmed.
TEST(PrivilegedInstallOutcome, IsDecidedByStatusThenMarker) {
    using Outcome = PrivilegedPackageInstall::Outcome;
    const std::tuple<int, const char*, Outcome> cases[] = {
        {0, "KIVO_UPDATE_HASH_MISMATCH", {Kind::installed, {}}},
        {126, "", {Kind::cancelled, {}}},
        {81, "noise\nKIVO_UPDATE_HASH_MISMATCH\n", {Kind::hashMismatch, {}}},
        {1, "  E: Unable to correct problems \n\n", {Kind::installerFailed, "E: Unable to correct problems"}},
        {127, "Not authorized\n", {Kind::installerFailed, "Not authorized"}},
    };
    for (const auto& [status, text, expected] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(PrivilegedPackageInstall::outcome(status, text), expected);
    }
    EXPECT_EQ((Outcome{Kind::installerFailed, "E: x"}).debugText(), "installerFailed(\"E: x\")");
}

// After bash -c and the script, the next word becomes $0, so the path is $1, the hash $2 and the
// install command starts at $3. Six words therefore come before the command.
TEST(PrivilegedInstallArguments, CarryEveryValueAsAParameter) {
    PrivilegedPackageInstall i;
    i.packagePath = "/x/it's.deb";
    i.sha256 = std::string(64, 'b');
    const auto words = i.arguments();
    ASSERT_EQ(words.size(), 6u + i.installCommand.size());
    EXPECT_EQ(words[0], "/bin/bash");
    EXPECT_EQ(words[1], "-c");
    EXPECT_EQ(words[2], PrivilegedPackageInstall::script);
    EXPECT_EQ(words[3], "bash");
    EXPECT_EQ(words[4], "/x/it's.deb");
    EXPECT_EQ(words[5], std::string(64, 'b'));
    EXPECT_EQ(std::vector<std::string>(words.begin() + 6, words.end()),
              (std::vector<std::string>{"/usr/bin/apt-get", "-o", "DPkg::Lock::Timeout=60", "install", "-y", "--no-remove"}));
    // The elevator is a field of its own and not among the words above.
    EXPECT_EQ(i.elevator, "/usr/bin/pkexec");
    // The script text is the same for every package; a piece of the path in it would mean that
    // values were pasted in.
    EXPECT_EQ(PrivilegedPackageInstall::script.find("it's"), std::string_view::npos);
}

}  // namespace
