#pragma once

#include "Tallyport/engine/preparation/NamingTemplate.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport {

// The longest file name the filesystems we write to take, in bytes.
inline constexpr std::size_t maxFolderNameBytes = 255;

// Whether a folder name is one safe path component: not empty, not "." or "..", without "/"
// and NUL, at most `maxFolderNameBytes` long. The operations below refuse any other name, since an overwrite empties the folder it
// names and must never reach the destination or its parent.
bool isSafeFolderName(std::string_view name);

// The destinations, in order, whose job folder holds something besides the job's own
// bookkeeping files (names beginning "offload_checkpoint" or "offload_report_"). A folder that
// cannot be listed does not count. An unsafe name gives none.
std::vector<std::string> existingNonEmptyDestinations(const std::vector<std::string>& destinations,
                                                      const std::string& folderName);

// The search for an earlier folder of the same job, for a resume: the template expanded without
// its time tokens, looked for as part of the names of the folders in every destination (never of
// a file, nor of a link); of those, the greatest name, which is the latest when the template
// starts with the date. None when nothing is found or nothing remains to look for.
std::optional<std::string> findEarlierJobFolder(const std::string& folderTemplate,
                                                const NamingTemplate::Context& context,
                                                const std::vector<std::string>& destinations);

// `base` when no destination holds it non-empty, else the first of "base (2)", "base (3)" …
// that none does. An unsafe base is returned unchanged (the job start refuses it).
std::string freeFolderName(const std::string& base, const std::vector<std::string>& destinations);

// How many names a claim tries ("base", "base (2)" … "base (maxClaimedNames)") before it gives up.
inline constexpr unsigned long maxClaimedNames = 10'000;

// What a claim came to: the name claimed, or why none was.
struct FolderClaim {
    enum class Failure {
        none,
        // Two destinations reach one folder: the name made through one is there through the other.
        sameFolder,
        // Every name up to the limit is taken.
        exhausted,
        // The caller asked to stop.
        stopped,
        // A destination's disk was given up in a call of the claim (`silentDestination`).
        silent,
    };
    std::string name;
    Failure failure = Failure::none;
    // For `sameFolder`: the two destinations that are one place.
    std::string destination, sameAs;
    // For `silent`: the index of the destination that did not answer.
    std::size_t silentDestination = 0;
};

// Runs `work` as work of the disk of destination `index` and tells whether it ran (false: that disk
// was given up, the work left behind). The work owns whatever it touches.
using DestinationWork = std::function<bool(std::size_t index, std::function<void()> work)>;

// Claims a new job folder in every destination at once: `base`, else "base (2)", "base (3)" …,
// the first name that no destination has yet, made (empty) in each with mkdir(2), so that two
// jobs choosing at the same moment never get the same folder. A destination where the folder
// cannot be made for another reason (missing, read-only) is passed over: the job start reports
// it. An unsafe base, or a candidate grown too long, is returned unchanged and nothing is made.
// Nothing stays made when the claim fails; `stop` is asked before each name. Each destination's
// calls are made as work of its disk through `onDestination` (without it, here): a destination
// whose disk is given up fails the claim at once (`silent`), and every folder made on the others
// is taken back there and then, each as work of its own disk; a folder the silent one makes once
// its call returns is removed by the work itself.
FolderClaim claimFreeFolderName(const std::string& base, const std::vector<std::string>& destinations,
                                const std::function<bool()>& stop = {}, const DestinationWork& onDestination = {});

// A path an overwrite could not remove, and why (the system's text).
struct UnremovedPath {
    std::string path;
    std::string reason;
    bool operator==(const UnremovedPath&) const = default;
};

// Empties the job folder of every destination: every entry removed, bookkeeping and hidden ones
// included; the folder itself stays. Links are removed, never followed, and a job folder that is
// itself a link (or not a folder) is left alone. Returns every path that is still there: an entry
// that could not be removed (a folder only when its own removal failed, not its content's), a
// folder that could not be listed, and a job folder left alone. A missing destination or job
// folder has nothing to empty. An unsafe name does nothing.
std::vector<UnremovedPath> clearExistingFolders(const std::vector<std::string>& destinations,
                                                const std::string& folderName);

}  // namespace tallyport
