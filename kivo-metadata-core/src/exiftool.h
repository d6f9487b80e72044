#pragma once

// The outside program exiftool: where it is, its version, and the tags of a batch of files read
// in two runs (numeric and printed) merged into one list per file.

#include "kivo-metadata-core/src/model.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::exiftool {

// The places looked at when "KIVO_EXIFTOOL" names nothing; PATH is never searched.
const std::vector<std::string>& default_search_list();

// "KIVO_EXIFTOOL" when it is set, valid UTF-8 and names something that exists (made absolute, so
// that the child started is the file checked here, never a namesake in PATH); else the first
// path of `search_list` that exists.
std::optional<std::string> locate(const std::vector<std::string>& search_list = default_search_list());

// exiftool's answer to "-ver", trimmed; empty when it printed nothing; none when it cannot be
// started.
std::optional<std::string> version(const std::string& exiftool);

// The objects exiftool printed for `files`, or the error text of the run.
using RunResult = std::variant<std::vector<nlohmann::json>, std::string>;
RunResult run(const std::string& exiftool, const std::vector<std::string>& files, bool numeric);

// What a run's standard output and standard error, as exiftool wrote them, amount to.
RunResult parse_output(const std::string& standard_output, const std::string& standard_error);

// Per file, keyed by its path as text: its tags, or the error text of its batch.
using FileResult = std::variant<std::vector<model::RawTag>, std::string>;
using BatchTable = std::map<std::string, FileResult>;
BatchTable read_batch(const std::string& exiftool, const std::vector<std::string>& files);

// The two runs of one batch merged into its table: the numeric run's values with the printed
// run's texts beside them. `file_texts` are the batch's paths as text, in batch order.
BatchTable merge(const RunResult& numeric, const RunResult& printed, const std::vector<std::string>& file_texts);

// A path text as exiftool writes it in "SourceFile": each U+FFFD (a byte of the name that was
// not UTF-8) is "?". Two files of one batch with the same such text cannot be told apart in
// its output.
std::string as_reported(const std::string& text);

// The key under which an object exiftool reported as `reported` is entered: the path text of the
// batch file it stands for, or `reported` itself when it stands for none. `file_texts` are the
// batch's paths as text, in batch order.
std::string canonical_key(const std::string& reported, const std::vector<std::string>& file_texts);

}  // namespace kivo::exiftool
