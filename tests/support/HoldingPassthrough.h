#pragma once
// The tests' FUSE passthrough (support/holding-passthrough.c) mounted over a backing folder, for a
// disk that stops answering, answers slowly or composes names. Only in programs that call
// tp_use_holding_passthrough in CMake; elsewhere this header declares nothing.
#ifdef TP_HOLDING_PASSTHROUGH

#include "platform/Process.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Mounted at `mountPoint` over `backing`; what it holds or slows (while `flag` exists) is said by
// `options`, the program's own flags ("--hold", "rename", "--match", ".tppart", "--slow-ms", "50",
// "--compose-names"); with none, a copy's writes wait. Unmounted and stopped when it goes.
class HoldingPassthrough {
public:
    HoldingPassthrough(const std::filesystem::path& backing, const std::filesystem::path& mountPoint,
                       const std::filesystem::path& flag, std::vector<std::string> options = {})
        : mountPoint_(mountPoint) {
        std::filesystem::create_directories(backing);
        std::filesystem::create_directories(mountPoint);
        platform::ProcessOptions process;
        process.program = TP_HOLDING_PASSTHROUGH;
        process.arguments = {backing.string(), mountPoint.string(), flag.string()};
        process.arguments.insert(process.arguments.end(), options.begin(), options.end());
        process.onStandardError = [this](std::string_view chunk) {
            std::lock_guard lock(mutex_);
            errors_ += chunk;
        };
        process_ = std::make_unique<platform::Process>(std::move(process));
        if (!process_->start()) return;
        struct stat above {};
        ::stat(mountPoint.parent_path().c_str(), &above);
        for (int i = 0; i < 500 && !mounted_; ++i) {
            struct stat st {};
            mounted_ = ::stat(mountPoint.c_str(), &st) == 0 && st.st_dev != above.st_dev;
            if (!mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~HoldingPassthrough() {
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
        if (process_) process_->terminate();
        if (process_) (void)process_->wait();
    }
    HoldingPassthrough(const HoldingPassthrough&) = delete;
    HoldingPassthrough& operator=(const HoldingPassthrough&) = delete;

    bool mounted() const { return mounted_; }
    std::string error() {
        std::lock_guard lock(mutex_);
        return errors_.empty() ? "the filesystem did not appear" : errors_;
    }

private:
    std::filesystem::path mountPoint_;
    std::unique_ptr<platform::Process> process_;
    bool mounted_ = false;
    std::mutex mutex_;
    std::string errors_;
};

}  // namespace testsupport

#endif  // TP_HOLDING_PASSTHROUGH
