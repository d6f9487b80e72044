#pragma once
// A disk of the test's own whose device fails a few data writes with EIO once and then works
// again: a real filesystem (ext4 or xfs, the kernel's driver) on a loop device over the tests'
// FUSE file (support/failing-device.c), which fails the writes that carry a marker the test puts in
// chosen files. Only in programs that call tp_use_failing_device in CMake; elsewhere this header
// declares nothing.
#ifdef TP_FAILING_DEVICE

#include "platform/Fd.h"
#include "platform/Process.h"
#include "tests/support/TestMounts.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FailingDevice {
public:
    enum class Kind { ext4, xfs };

    // Mounted at `where`; writes carrying `marker` fail, at most `mostFailures` of them.
    FailingDevice(const fs::path& where, Kind kind, const std::string& marker, int mostFailures)
        : where_(where), kind_(kind), fuseMount_(where.string() + ".device"), told_(where.string() + ".failed") {
        const fs::path image = where.string() + ".img";
        { std::ofstream make(image); }
        fs::resize_file(image, 400 * 1'048'576);  // xfs asks for 300 MiB at least
        fs::create_directories(where);
        fs::create_directories(fuseMount_);
        platform::ProcessOptions process;
        process.program = TP_FAILING_DEVICE;
        process.arguments = {image.string(), fuseMount_.string(), marker, std::to_string(mostFailures),
                             told_.string()};
        daemon_ = std::make_unique<platform::Process>(std::move(process));
        if (!daemon_->start()) {
            reason_ = "the failing device did not start";
            return;
        }
        struct stat above {};
        ::stat(where.parent_path().c_str(), &above);
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            struct stat st {};
            up = ::stat(fuseMount_.c_str(), &st) == 0 && st.st_dev != above.st_dev;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!up) {
            reason_ = "the failing device's filesystem did not appear";
            return;
        }
        const auto attached = run({"losetup", "--find", "--show", (fuseMount_ / "disk").string()});
        if (!attached) return;
        loopDevice_ = attached->substr(0, attached->find('\n'));
        // One request of the loop device is one write of the FUSE file, so that a write the FUSE
        // file fails fails the whole request (a request written in several parts, one failing, is
        // completed as written).
        std::ofstream(fs::path("/sys/block") / fs::path(loopDevice_).filename() / "queue/max_sectors_kb") << "128";
        if (kind == Kind::ext4 ? !run({"mkfs.ext4", "-q", "-F", loopDevice_})
                               : !run({"mkfs.xfs", "-q", "-f", loopDevice_}))
            return;
        mounted_ = mount();
    }
    ~FailingDevice() {
        // Unmounted outright where it can be, so that the loop device is free to go at once.
        if (mounted_ && ::umount2(where_.c_str(), 0) != 0) ::umount2(where_.c_str(), MNT_DETACH);
        if (!loopDevice_.empty()) run({"losetup", "--detach", loopDevice_});
        ::umount2(fuseMount_.c_str(), MNT_DETACH);
        if (daemon_) daemon_->terminate();
        if (daemon_) (void)daemon_->wait();
    }
    FailingDevice(const FailingDevice&) = delete;
    FailingDevice& operator=(const FailingDevice&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

    // Unmounts the filesystem and mounts it again, as a disk plugged in again after the job: what
    // is read then comes from the medium, not from the pages the kernel kept.
    bool remount() {
        if (mounted_ && ::umount2(where_.c_str(), 0) != 0) {
            reason_ = "umount: " + platform::errnoText(errno);
            return false;
        }
        mounted_ = mount();
        return mounted_;
    }

    // How many writes the device failed.
    int failedWrites() const {
        std::ifstream told(told_);
        int lines = 0;
        for (std::string line; std::getline(told, line);) ++lines;
        return lines;
    }

private:
    bool mount() {
        if (::mount(loopDevice_.c_str(), where_.c_str(), kind_ == Kind::ext4 ? "ext4" : "xfs", MS_NOSUID | MS_NODEV,
                    nullptr) != 0) {
            reason_ = "mount: " + platform::errnoText(errno);
            return false;
        }
        return true;
    }
    std::optional<std::string> run(std::vector<std::string> command) { return runTool(std::move(command), reason_); }

    fs::path where_;
    Kind kind_;
    fs::path fuseMount_;
    fs::path told_;
    std::unique_ptr<platform::Process> daemon_;
    std::string loopDevice_;
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace testsupport

#endif  // TP_FAILING_DEVICE
