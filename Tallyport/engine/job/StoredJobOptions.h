#pragma once

#include "Tallyport/engine/job/OffloadRunner.h"

namespace platform {
class Settings;
}

namespace tallyport {

class JobSettings;

// The job options the window keeps in the settings store, as a job request: everything except the
// sources, the destinations, the project and the card, which every job names itself. A stored
// value that is missing, or of another type, is the settings table's default, as in the window.
// The chunk size, the memory limit and the report language come resolved from `store`.
JobRequest jobRequestFromStoredOptions(const JobSettings& job, const platform::Settings& store);
JobRequest jobRequestFromStoredOptions();

// Gives the chunk size, the memory limit and the report language that `request` leaves open their
// stored values (the chunk size 8 and the memory limit 1024 where none is stored; the interface's
// language). A job start calls it once; what the request already says stays.
void resolveStoredTuning(JobRequest& request, const platform::Settings& store);

}  // namespace tallyport
