#pragma once

#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/preparation/NamingTemplate.h"

#include <optional>
#include <string>
#include <vector>

namespace platform {
class Settings;
}

namespace tallyport {

class JobSettings;

// The job options the window keeps in the settings store, as a job request: everything except the
// sources, the destinations, the project and the card, which every job names itself. A stored
// value that is missing, or of another type, is the settings table's default, as in the window.
JobRequest jobRequestFromStoredOptions(const JobSettings& job, const platform::Settings& store);
JobRequest jobRequestFromStoredOptions();

// The window's search for an earlier folder of the same job: the template expanded without its
// time tokens, looked for as part of the names of the folders in every destination (never of a
// file, nor of a link); of those, the greatest name, which is the latest when the template starts
// with the date. None when nothing is found or nothing remains to look for.
std::optional<std::string> findEarlierJobFolder(const std::string& folderTemplate,
                                                const NamingTemplate::Context& context,
                                                const std::vector<std::string>& destinations);

}  // namespace tallyport
