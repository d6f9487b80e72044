#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {

// The bridge to the metadata extractor, a separate program run once per request. At most one
// child per process is reachable for cancelling: the slot behind a process-wide lock, held only
// for an assignment or to send the termination request, never across a run.
class MetadataHelper {
public:
    std::string url;  // the extractor's executable

    // $TP_METADATA_CORE when it names an executable file, else the installed extractor in
    // "<prefix>/libexec/tallyport/kivo-metadata-core" beside the running executable's "bin".
    static std::optional<MetadataHelper> locate();

    // Runs the extractor with `arguments` (the command word first), draining its standard output
    // and standard error together. After `timeout` it is asked to end, and killed if it ignores
    // that. Returns every JSON object printed on a line of its own; with none and a non-zero
    // status throws TransferIssueError with its trimmed standard error, or "helper exit " and
    // the status (the signal number for a child ended by a signal). Blocks until the child ends;
    // a child that cannot be started throws that error.
    std::vector<nlohmann::json> run(const std::vector<std::string>& arguments,
                                    std::chrono::duration<double> timeout) const;

    // Sends the termination request to the extractor running now, if any (the cancel path).
    static void terminateRunning();
};

// The objects of an extractor's standard output: UTF-8 with bad bytes replaced, one JSON value
// per line; blank lines, non-JSON lines and arrays are dropped.
std::vector<nlohmann::json> parseExtractorOutput(const std::string& bytes);

}  // namespace tallyport
