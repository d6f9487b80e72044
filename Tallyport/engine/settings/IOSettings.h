#pragma once

#include "Tallyport/core/SettingsTable.h"
#include "Tallyport/core/Tokens.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Settings;
}

namespace tallyport {

// A named pair of copy chunk size and memory limit offered in the settings window.
struct IOPerformancePreset {
    std::string id;
    std::string nameKey;  // catalogue key of its display name
    int chunkSizeMB = 0;
    int ramLimitMB = 0;

    // eco, standard, high, extreme.
    static const std::vector<IOPerformancePreset>& all();
};

// What the memory wait reads and waits on: the process's resident bytes (none when they cannot be
// read), and the job's buffers coming back. The job's are its chunk pool's; tests give their own.
struct MemoryProbe {
    std::function<std::optional<std::uint64_t>()> residentBytes;
    // Whether the job holds a buffer that may come back.
    std::function<bool()> holdsAny;
    // Holds the caller until one of those buffers comes back, the cancel or the deadline; whether
    // one came back (false at once when none is out).
    std::function<bool(std::chrono::steady_clock::time_point deadline, const CancelToken& cancel)> awaitReturn;
};

// The input/output settings and the memory back-pressure between files.
class IOSettings {
public:
    IOSettings() = delete;

    static constexpr const char* ramLimitKey = settings::ramLimitMB.key;
    static constexpr const char* chunkSizeKey = settings::chunkSizeMB.key;
    static constexpr std::int64_t defaultRamLimitMB = settings::ramLimitMB.defaultValue;
    static constexpr std::int64_t defaultChunkSizeMB = settings::chunkSizeMB.defaultValue;
    // How long one wait may hold the job.
    static constexpr std::chrono::milliseconds waitBound{30'000};

    // The stored memory limit in MB of 1,048,576 bytes, or the table's default when the key is
    // absent or holds anything else. Below 1 means no limit. A job reads it once, at its start.
    static std::int64_t ramLimitMB(const platform::Settings& settings);
    // The copy's chunk in MB as stored, or the table's default; the start bounds it.
    static std::int64_t chunkSizeMB(const platform::Settings& settings);

    // The bytes of one read for a chunk size in MB: below 1 the default, above 1024 MB 1024 MB.
    static std::size_t chunkSizeBytes(std::int64_t chunkSizeMB);

    static const std::vector<int>& chunkSizeChoicesMB();
    static const std::vector<int>& ramLimitChoicesMB();

    // Holds the calling thread while the resident memory is above the limit and the job holds
    // buffers that may come back: it looks again each time one does, for 30 s at most, with one
    // warning before it waits. Back at once when cancelled, when the memory cannot be read, or
    // when nothing is out that could come back (waiting could not lower it then). Never fails.
    static void waitIfOverRAMLimit(std::int64_t limitMB, const CancelToken& cancel,
                                   const std::function<void(const std::string&)>& onWarning, const MemoryProbe& probe);
};

}  // namespace tallyport
