#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallyport {

// Whether a folder name is one safe path component: not empty, not "." or "..", without "/"
// and NUL. The operations below refuse any other name, since an overwrite empties the folder it
// names and must never reach the destination or its parent.
bool isSafeFolderName(std::string_view name);

// The destinations, in order, whose job folder holds something besides the job's own
// bookkeeping files (names beginning "offload_checkpoint" or "offload_report_"). A folder that
// cannot be listed does not count. An unsafe name gives none.
std::vector<std::string> existingNonEmptyDestinations(const std::vector<std::string>& destinations,
                                                      const std::string& folderName);

// `base` when no destination holds it non-empty, else the first of "base (2)", "base (3)" …
// that none does. An unsafe base is returned unchanged (the job start refuses it).
std::string freeFolderName(const std::string& base, const std::vector<std::string>& destinations);

// Empties the job folder of every destination: every entry removed, bookkeeping and hidden ones
// included; the folder itself stays. Links are removed, never followed, and a job folder that is
// itself a link is left alone. Removals that fail are passed over. An unsafe name does nothing.
void clearExistingFolders(const std::vector<std::string>& destinations, const std::string& folderName);

}  // namespace tallyport
