#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Process;
}

namespace tallyport {

// The bridge to the metadata extractor, a separate program run once per request.
class MetadataHelper {
public:
    // The child that one owner (a job's coordinator) runs now, reachable for cancelling that
    // owner's run and no other. Its lock is held only for an assignment or to send the
    // termination request, never across a run.
    class Slot {
    public:
        Slot() = default;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // Sends the termination request to the child in the slot, if any.
        void terminate();
        // Terminates the child in the slot, and every later one as soon as it is put there: a
        // child that started just before a cancel is ended too, not left to run its course.
        void close();
        // Whether `close` was called: nothing more is to be run here.
        bool closed();

    private:
        friend class RunningSlot;  // fills and clears it around a run
        std::mutex lock_;
        platform::Process* process_ = nullptr;
        bool closed_ = false;
    };

    std::string url;  // the extractor's executable

    // $TP_METADATA_CORE when it names an executable file, else the installed extractor in
    // "<prefix>/libexec/tallyport/kivo-metadata-core" beside the running executable's "bin".
    static std::optional<MetadataHelper> locate();

    // Runs the extractor with `arguments` (the command word first), draining its standard output
    // and standard error together. After `timeout` it is asked to end, and killed if it ignores
    // that. Returns every JSON object printed on a line of its own; with none and a non-zero
    // status throws TransferIssueError with its trimmed standard error, or "helper exit " and
    // the status (the signal number for a child ended by a signal). Blocks until the child ends;
    // a child that cannot be started throws that error. While it runs the child is in `slot`.
    std::vector<nlohmann::json> run(const std::vector<std::string>& arguments, std::chrono::duration<double> timeout,
                                    Slot& slot) const;
};

// The objects of an extractor's standard output: UTF-8 with bad bytes replaced, one JSON value
// per line; blank lines, non-JSON lines and arrays are dropped.
std::vector<nlohmann::json> parseExtractorOutput(const std::string& bytes);

}  // namespace tallyport
