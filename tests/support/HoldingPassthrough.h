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
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Mounted at `mountPoint` over `backing`; what it holds or slows (while `flag` exists) is said by
// `options`, the program's own flags ("--hold", "rename", "--match", ".tppart", "--slow-ms", "50",
// "--slow-all", "--compose-names"); with none, a copy's writes wait. Each call it holds is told as
// it begins to wait (in the file `flag` + ".held", which only a hold makes), for `waitUntilHeld`.
// Unmounted and stopped when it goes.
class HoldingPassthrough {
public:
    HoldingPassthrough(const std::filesystem::path& backing, const std::filesystem::path& mountPoint,
                       const std::filesystem::path& flag, std::vector<std::string> options = {})
        : mountPoint_(mountPoint), told_(flag.string() + ".held") {
        std::filesystem::create_directories(backing);
        std::filesystem::create_directories(mountPoint);
        platform::ProcessOptions process;
        process.program = TP_HOLDING_PASSTHROUGH;
        process.arguments = {backing.string(), mountPoint.string(), flag.string(), "--tell", told_.string()};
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

    // Waits until a call of `operation` ("write", "fsync", ...) whose path holds `pathPart` is held:
    // a thread of the program that made it is then inside that call, not merely passing through.
    bool waitUntilHeld(const std::string& operation, const std::string& pathPart = "",
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) const {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            std::ifstream told(told_);
            for (std::string line; std::getline(told, line);) {
                if (line.rfind(operation + " ", 0) == 0 && line.find(pathPart, operation.size() + 1) != std::string::npos)
                    return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string error() {
        std::lock_guard lock(mutex_);
        return errors_.empty() ? "the filesystem did not appear" : errors_;
    }

private:
    std::filesystem::path mountPoint_;
    std::filesystem::path told_;
    std::unique_ptr<platform::Process> process_;
    bool mounted_ = false;
    std::mutex mutex_;
    std::string errors_;
};

}  // namespace testsupport

#endif  // TP_HOLDING_PASSTHROUGH
