#pragma once

#include "Tallyport/records/HistoryStore.h"
#include "Tallyport/records/StructuredLog.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {
class Settings;
}

namespace tallyport {

struct DiagnosticExportOptions {
    // True keeps real paths in the logs and the last job; false turns them into tokens.
    bool includePaths = false;
};

// Packs one zip for support: the structured log's files with secrets masked (and, unless paths
// are allowed, every path as a token), a description of the machine, the settings that matter,
// the last job and a manifest of SHA-256 digests. A plain value made per export; it holds
// references to the log and the settings, which must outlive it, and no state between calls.
class DiagnosticExporter {
public:
    using Options = DiagnosticExportOptions;

    using Now = std::function<std::chrono::system_clock::time_point()>;

    // "yyyyMMdd-HHmmss" in UTC and a literal "Z": 16 characters.
    static std::string stamp(std::chrono::system_clock::time_point time);

    // `now` defaults to the system clock.
    DiagnosticExporter(StructuredLog& log, const platform::Settings& defaults, std::optional<HistoryEntry> lastJob,
                       Now now = {});

    // Writes "Tallyport-diagnostic-<stamp>.zip" into `folder` (made with its missing parents),
    // replacing a zip of the same name, and returns its path. Blocks the caller until the zip is
    // flushed in place. Throws the first failure as an `Error`; nothing of the bundle is left
    // then, neither in `folder` nor in the temporary folder.
    std::filesystem::path exportTo(const std::filesystem::path& folder, Options options = {}) const;

private:
    StructuredLog& log_;
    const platform::Settings& defaults_;
    std::optional<HistoryEntry> lastJob_;
    Now now_;
};

}  // namespace tallyport
