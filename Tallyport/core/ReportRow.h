#pragma once

#include <cstdint>
#include <string>

namespace tallyport {

// What became of one file's copy, as one row of the CSV and of a delivery report records it.
struct RowStatus {
    enum class Outcome { ok, skipped, error, mismatch };
    Outcome outcome = Outcome::ok;
    bool retried = false;  // the outcome of the retry pass

    static constexpr RowStatus ok(bool retried = false) { return {Outcome::ok, retried}; }
    static constexpr RowStatus skipped() { return {Outcome::skipped, false}; }
    static constexpr RowStatus error(bool retried = false) { return {Outcome::error, retried}; }
    static constexpr RowStatus mismatch(bool retried = false) { return {Outcome::mismatch, retried}; }

    bool failed() const { return outcome == Outcome::error || outcome == Outcome::mismatch; }
    // The word the CSV stores: "OK", "SARIT", "EROARE" or "NEPOTRIVIRE", followed by " (reîncercat)"
    // for the retry pass's rows. Stored files keep these words whatever the interface speaks.
    std::string text() const;

    bool operator==(const RowStatus&) const = default;
};

// One file line of the CSV and of a delivery report.
struct ReportRow {
    std::string file;       // relative to the job folder
    std::int64_t sizeBytes = 0;
    std::string srcHash;
    std::string dstHash;
    RowStatus status;
    std::string error;
    std::string destPath;   // full path of the copy
};

}  // namespace tallyport
