#pragma once

// Small .deb packages built by the test itself with dpkg-deb, and the manifest that announces one.

#include "KIVOCommercialCore/ReleaseManifest.h"
#include "KIVOCommercialPlatform/DebPackageVerifier.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

struct DebRecipe {
    std::string name = "tallyport";
    std::string version = "1.2.0-7";
    std::string depends;                          // the Depends field, or none
    std::string program = "usr/bin/tallyport";    // "" for none
    bool programAsLink = false;                   // the program is a symbolic link, not a file
    std::string marker = "new";                   // what the program prints, so builds differ
};

// Builds the package into `folder` and returns its path; everything is readable by anyone.
inline std::filesystem::path buildDeb(const std::filesystem::path& folder, const DebRecipe& recipe, const std::string& fileName) {
    const auto tree = folder / (fileName + ".tree");
    std::filesystem::remove_all(tree);
    std::string control = "Package: " + recipe.name + "\nVersion: " + recipe.version +
                          "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\nDescription: test package\n";
    if (!recipe.depends.empty()) control += "Depends: " + recipe.depends + "\n";
    writeFile(tree / "DEBIAN" / "control", control);
    writeFile(tree / "usr/share/doc/tallyport/note", recipe.marker + "\n");
    if (!recipe.program.empty()) {
        if (recipe.programAsLink) {
            std::filesystem::create_directories((tree / recipe.program).parent_path());
            std::filesystem::create_symlink("/bin/true", tree / recipe.program);
        } else {
            writeFile(tree / recipe.program, "#!/bin/sh\necho " + recipe.marker + "\n");
            ::chmod((tree / recipe.program).c_str(), 0755);
        }
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
        if (!entry.is_symlink()) ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : (entry.path().filename() == "tallyport" ? 0755 : 0644));
    }
    ::chmod(tree.c_str(), 0755);
    const auto deb = folder / fileName;
    platform::ProcessOptions options;
    options.program = "/usr/bin/dpkg-deb";
    options.arguments = {"--root-owner-group", "--build", tree.string(), deb.string()};
    const auto run = platform::Process::run(options);
    if (!run.succeeded()) throw std::runtime_error("dpkg-deb --build failed: " + run.standardError);
    std::filesystem::remove_all(tree);
    ::chmod(deb.c_str(), 0644);
    return deb;
}

// A manifest that announces `deb` exactly as it is, for version 1.2.0 build 7.
inline kivo::ReleaseManifest manifestFor(const std::filesystem::path& deb, const std::string& version = "1.2.0") {
    kivo::ReleaseManifest m;
    m.schema = std::string(kivo::ReleaseManifest::schemaID);
    m.productID = "kivo-tallyport";
    m.platform = "linux";
    m.channel = "stable";
    m.version = version;
    m.build = 7;
    m.sequence = 1;
    m.issuedAt = "2026-01-01T00:00:00Z";
    m.artifact.kind = "deb";
    m.artifact.url = "https://downloads.example.invalid/tallyport.deb";
    m.artifact.size = static_cast<std::int64_t>(std::filesystem::file_size(deb));
    m.artifact.sha256 = *kivo::DebPackageVerifier::sha256Hex(deb.string());
    return m;
}

}  // namespace testsupport

namespace testsupport {

// An empty dpkg and apt tree that apt-get installs into instead of the machine's own, and a
// stand-in for pkexec that runs its command as it is (the tests run as root).
struct PrivateAptRoot {
    explicit PrivateAptRoot(const std::filesystem::path& folder) : root(folder / "root"), elevator(folder / "elevator") {
        for (const char* sub : {"var/lib/dpkg/updates", "var/lib/dpkg/info", "var/lib/apt/lists/partial",
                                "var/cache/apt/archives/partial", "etc/apt/apt.conf.d", "etc/apt/preferences.d",
                                "etc/apt/sources.list.d", "var/log/apt"})
            std::filesystem::create_directories(root / sub);
        writeFile(root / "var/lib/dpkg/status", "");
        writeFile(elevator, "#!/bin/sh\nexec \"$@\"\n");
        std::filesystem::permissions(elevator, std::filesystem::perms::owner_all);
    }

    std::vector<std::string> installCommand() const {
        const std::string r = root.string();
        return {"/usr/bin/apt-get", "-o", "Dir=" + r, "-o", "Dir::State::status=" + r + "/var/lib/dpkg/status",
                "-o", "DPkg::Options::=--root=" + r, "-o", "APT::Sandbox::User=root",
                "-o", "DPkg::Lock::Timeout=60", "install", "-y", "--no-remove"};
    }

    // The version dpkg records for "tallyport", "" when it is not installed.
    std::string installedVersion() const {
        platform::ProcessOptions options;
        options.program = "/usr/bin/dpkg-query";
        options.arguments = {"--admindir=" + (root / "var/lib/dpkg").string(), "-W", "-f=${Status}|${Version}", "tallyport"};
        const auto run = platform::Process::run(options);
        if (!run.succeeded()) return "";
        const auto bar = run.standardOutput.find('|');
        if (run.standardOutput.substr(0, bar) != "install ok installed") return "unconfigured:" + run.standardOutput;
        return run.standardOutput.substr(bar + 1);
    }

    std::filesystem::path root;
    std::filesystem::path elevator;
};

}  // namespace testsupport
