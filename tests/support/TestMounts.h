#pragma once
// Mounts for tests that need a small disk or one folder seen at two paths, in a private mount
// namespace where one can be had.
#include "platform/Fd.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sched.h>
#include <string>
#include <vector>
#include <sys/mount.h>

namespace testsupport {

namespace fs = std::filesystem;

// A tool's output when it ran and succeeded; otherwise none, and `why` (when still empty) says
// which tool failed and what it printed.
inline std::optional<std::string> runTool(std::vector<std::string> command, std::string& why) {
    platform::ProcessOptions options;
    options.program = command.front();
    options.arguments.assign(command.begin() + 1, command.end());
    options.timeout = std::chrono::seconds(30);
    const auto result = platform::Process::run(std::move(options));
    if (result.succeeded()) return result.standardOutput;
    if (why.empty()) why = command.front() + " failed: " + result.standardError;
    return std::nullopt;
}

// Mounts made here stay inside this test process: a private mount namespace, entered before any
// thread exists so that every later thread (the job's worker and writers, the driver children)
// shares it. Where it cannot be had, mounts go to the shared namespace, and are still always
// unmounted by their owner.
inline const bool privateMountNamespace = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// A mount made for one test; unmounted (lazily, so a busy one goes too) when the test ends.
class TestMount {
public:
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;
    ~TestMount() { detach(); }

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    // As when a card is pulled: the filesystem goes, its empty mount point stays behind.
    void detach() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

protected:
    // A mount made but unusable as asked: it goes again, and the reason stays.
    void fail(const std::string& why) {
        detach();
        error_ = why;
    }

    TestMount(const fs::path& where, const char* source, const char* type, unsigned long flags, const std::string& options)
        : path_(where) {
        fs::create_directories(where);
        if (::mount(source, where.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = platform::errnoText(errno);
        }
    }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string error_;
};

// A tmpfs of `bytes` at `where`.
class TmpfsMount : public TestMount {
public:
    TmpfsMount(const fs::path& where, std::size_t bytes)
        : TestMount(where, "tmpfs", "tmpfs", MS_NOSUID | MS_NODEV, "size=" + std::to_string(bytes) + ",mode=0755") {}
};

// The folder `from` seen a second time at `to`: one place, two paths.
class BindMount : public TestMount {
public:
    BindMount(const fs::path& from, const fs::path& to) : TestMount(to, from.c_str(), nullptr, MS_BIND, "") {}
};

// A disk of the test's own as a camera card or a stick formatted elsewhere is, mounted through its
// FUSE driver: FAT32 (mkfs.vfat, fusefat on the image) or exFAT (mkfs.exfat, exfat-fuse on a loop
// device). The image is sparse; the mount goes when the test ends, and its daemon with it.
// `reason()` says why not where the tools, a loop device or the mount cannot be had.
class FuseDisk {
public:
    enum class Kind { fat32, exfat };

    FuseDisk(const fs::path& where, Kind kind) : where_(where) {
        const fs::path image = where.string() + ".img";
        {
            std::ofstream make(image);
        }
        fs::resize_file(image, 160 * 1'048'576);  // roomier than the space check asks
        fs::create_directories(where);
        if (kind == Kind::fat32) {
            if (!run({"mkfs.vfat", "-F", "32", image.string()})) return;
            if (!run({"fusefat", "-o", "rw+", image.string(), where.string()})) return;
        } else {
            if (!run({"mkfs.exfat", image.string()})) return;
            // exfat-fuse mounts only a block device.
            const auto attached = run({"losetup", "--find", "--show", image.string()});
            if (!attached) return;
            loopDevice_ = attached->substr(0, attached->find('\n'));
            if (!run({"mount.exfat-fuse", loopDevice_, where.string()})) return;
        }
        mounted_ = true;
    }
    ~FuseDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
        // Detached at once, or as soon as the driver lets go of it.
        if (!loopDevice_.empty()) run({"losetup", "--detach", loopDevice_});
    }
    FuseDisk(const FuseDisk&) = delete;
    FuseDisk& operator=(const FuseDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    // The command's output when it succeeded.
    std::optional<std::string> run(std::vector<std::string> command) { return runTool(std::move(command), reason_); }

    fs::path where_;
    std::string loopDevice_;
    bool mounted_ = false;
    std::string reason_;
};

// An ext4 disk of the test's own: a sparse image on a loop device, mounted by the kernel's driver.
// `reason()` says why not where the tools, a loop device or the mount cannot be had.
class Ext4Disk {
public:
    explicit Ext4Disk(const fs::path& where) : where_(where) {
        const fs::path image = where.string() + ".img";
        { std::ofstream make(image); }
        fs::resize_file(image, 160 * 1'048'576);
        fs::create_directories(where);
        if (!run({"mkfs.ext4", "-q", "-F", image.string()})) return;
        const auto attached = run({"losetup", "--find", "--show", image.string()});
        if (!attached) return;
        loopDevice_ = attached->substr(0, attached->find('\n'));
        if (::mount(loopDevice_.c_str(), where.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0) {
            reason_ = "mount: " + platform::errnoText(errno);
            return;
        }
        mounted_ = true;
    }
    ~Ext4Disk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
        if (!loopDevice_.empty()) run({"losetup", "--detach", loopDevice_});
    }
    Ext4Disk(const Ext4Disk&) = delete;
    Ext4Disk& operator=(const Ext4Disk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    std::optional<std::string> run(std::vector<std::string> command) { return runTool(std::move(command), reason_); }

    fs::path where_;
    std::string loopDevice_;
    bool mounted_ = false;
    std::string reason_;
};

// The folder `from` seen again at `to`, read-only there: nothing below `to` can be changed
// through it, by root neither (a file that cannot be deleted, whoever asks).
class ReadOnlyBindMount : public TestMount {
public:
    ReadOnlyBindMount(const fs::path& from, const fs::path& to) : TestMount(to, from.c_str(), nullptr, MS_BIND, "") {
        if (mounted() && ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            fail("read-only remount: " + platform::errnoText(errno));
        }
    }
};

#define SKIP_UNLESS_MOUNTED(mount) \
    if (!(mount).mounted()) GTEST_SKIP() << "a mount cannot be made here: " << (mount).error()

}  // namespace testsupport
