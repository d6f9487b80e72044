#pragma once

#include "Tallyport/core/JobDestination.h"
#include "Tallyport/media/MetadataHelper.h"
#include "Tallyport/media/MetadataResult.h"
#include "Tallyport/media/MetadataSummary.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace tallyport {

inline constexpr const char* metadataReportSchema = "tallyport-metadata/1";
// Why a Resolve CSV the job asked for was not written: the job's cancel stopped it, or its run
// ended without a word.
inline constexpr const char* metadataCSVStoppedByCancel = "transferul a fost anulat";
inline constexpr const char* metadataCSVNoAnswer = "extractorul nu a raportat nimic";

// What the report of one destination needs of its job besides the clips' results.
struct MetadataReportJob {
    std::string jobID;
    bool wantCSV = false;
    // The `unicode::nameKey`s of the job's listed relative paths: a file copied from the source is never taken
    // for one of our own documents, whatever it holds.
    std::set<std::string> listedKeys;
    const MetadataHelper* helper = nullptr;  // runs "resolve-csv"
    MetadataHelper::Slot* slot = nullptr;    // where that run can be cancelled (closed: it is not run)
};

// Writes the metadata report of one destination in its job folder ("Tallyport-metadata.json", or
// "-2", "-3" … where a foreign file holds the name), after having the extractor write the Resolve
// CSV there when the job asked for one. Adds this destination's report and CSV to `summary`, and
// the clips the CSV left out as ambiguous, which the report names too (their entries say "csv":
// "excluded_ambiguous"). A CSV name an earlier report recorded is used again only when it is one
// of the names our CSVs are given. A CSV asked for and not written (its run failed, or the job's
// cancel, which closes `slot`, stopped it) is named in the report ("csvNotWritten": its name and
// why) and in `summary`. Nothing is thrown: a failure leaves out what it concerns.
// Everything is written in the job folder by `folder`'s descriptor (the extractor is given the
// CSV's path through it); without one, the folder is opened by its path first.
void writeMetadataReport(const JobDestination& destination, const std::map<std::string, MetadataClipResult>& results,
                         const MetadataReportJob& job, MetadataSummary& summary,
                         std::shared_ptr<const platform::UniqueFd> folder = nullptr);

// Whether the file at `path` is one of our metadata reports (a JSON object whose "schema" begins
// with "tallyport-metadata/").
bool isOurMetadataReport(const std::string& path);

}  // namespace tallyport
