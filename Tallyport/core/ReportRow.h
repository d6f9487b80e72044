#pragma once

#include <cstdint>
#include <string>

namespace tallyport {

// One file line of the CSV and of a delivery report.
struct ReportRow {
    std::string file;       // relative to the job folder
    std::int64_t sizeBytes = 0;
    std::string srcHash;
    std::string dstHash;
    std::string status;     // "OK", "SARIT", "EROARE", "NEPOTRIVIRE", optionally + " (reîncercat)"
    std::string error;
    std::string destPath;   // full path of the copy
};

}  // namespace tallyport
