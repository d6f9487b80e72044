#include "Tallyport/engine/settings/IOSettings.h"

#include "Tallyport/engine/settings/StoredOptions.h"
#include "platform/Settings.h"

#include <algorithm>
#include <limits>

namespace tallyport {

namespace {
constexpr std::uint64_t bytesPerMB = 1'048'576;
}

const std::vector<IOPerformancePreset>& IOPerformancePreset::all() {
    static const std::vector<IOPerformancePreset> presets{
        {"eco", "io.preset.eco", 4, 1024},
        {"standard", "io.preset.standard", 8, 4096},
        // A copy reads and writes at most 8 MB at a time (FanOutCopier::mostBytesAtOnce): the
        // larger presets give the job more memory, not a larger piece it would not use.
        {"high", "io.preset.high", 8, 16384},
        {"extreme", "io.preset.extreme", 8, 32768},
    };
    return presets;
}

std::int64_t IOSettings::ramLimitMB(const platform::Settings& settings) {
    return storedOptions::value(settings, settings::ramLimitMB);
}

std::int64_t IOSettings::chunkSizeMB(const platform::Settings& settings) {
    return storedOptions::value(settings, settings::chunkSizeMB);
}

std::size_t IOSettings::chunkSizeBytes(std::int64_t chunkSizeMB) {
    const std::int64_t mb = chunkSizeMB < 1 ? defaultChunkSizeMB : std::min<std::int64_t>(chunkSizeMB, 1024);
    return static_cast<std::size_t>(mb) * bytesPerMB;
}

const std::vector<int>& IOSettings::chunkSizeChoicesMB() {
    static const std::vector<int> choices{1, 2, 4, 8, 16, 32, 64, 128};
    return choices;
}

const std::vector<int>& IOSettings::ramLimitChoicesMB() {
    static const std::vector<int> choices{0, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
    return choices;
}


void IOSettings::waitIfOverRAMLimit(std::int64_t limitMB, const CancelToken& cancel,
                                    const std::function<void(const std::string&)>& onWarning,
                                    const MemoryProbe& probe) {
    if (limitMB < 1) return;
    // A limit with no byte count in 64 bits can never be exceeded.
    if (static_cast<std::uint64_t>(limitMB) > std::numeric_limits<std::uint64_t>::max() / bytesPerMB) return;
    const std::uint64_t limitBytes = static_cast<std::uint64_t>(limitMB) * bytesPerMB;

    auto resident = probe.residentBytes();
    if (!resident || *resident <= limitBytes) return;
    if (cancel.isCancelled() || !probe.holdsAny()) return;
    if (onWarning) {
        onWarning("ATENTIE: memoria aplicatiei (" + std::to_string(*resident / bytesPerMB) +
                  " MB) a depasit limita setata (" + std::to_string(limitMB) +
                  " MB) - se asteapta putin inainte de urmatorul fisier (backpressure).");
    }
    // Each buffer that comes back may have lowered the memory; nothing else of the job's can.
    const auto deadline = std::chrono::steady_clock::now() + waitBound;
    while (probe.awaitReturn(deadline, cancel)) {
        resident = probe.residentBytes();
        if (!resident || *resident <= limitBytes) return;
    }
}

}  // namespace tallyport
