#pragma once

// The values DaVinci Resolve's metadata import reads from a clip, the CSV that carries them, and
// the colour choices a user confirmed by hand.

#include "kivo-metadata-core/src/model.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::exporting {

using ColumnValue = std::pair<std::string, std::string>;  // column name, value

// The clip's values of the eight columns after "File Name" and "Clip Directory", only those it
// has, in column order.
std::vector<ColumnValue> resolve_values(const model::Clip& clip);

// The input colour space and the curve, for a curve and gamut both trusted and known together.
std::optional<std::pair<std::string, std::string>> resolve_input_space(const model::Clip& clip);

// One CSV cell: quoted, with quotes doubled, when it holds a comma, a quote, a line feed or a
// carriage return.
std::string q(const std::string& text);

// The CSV's bytes: UTF-16LE after a byte-order mark, every line ended by CR LF.
std::string resolve_csv(const std::vector<model::Clip>& clips);

struct UniqueCsv {
    std::string csv;
    std::vector<std::string> excluded;  // paths of the clips left out, in clip order
    std::size_t rows = 0;               // the CSV's rows, its header aside
};

// The CSV without the clips whose file name another clip shares with other values; of clips that
// share a name and agree, the first of each spelling is written. Names are one name when their
// `tallyport::unicode::nameKey`s are equal (case, full case folding and composition ignored).
UniqueCsv resolve_csv_unique(const std::vector<model::Clip>& clips);

// Makes a confirmed curve and gamut the clip's values, keeping the sources they replace first
// among the alternates.
void apply_confirmation(model::Clip& clip, const std::optional<std::string>& curve,
                        const std::optional<std::string>& gamut);

// The confirmation document in the file at `path`: an empty object when there is none, or it is
// not UTF-8 JSON.
nlohmann::json read_confirmations(const std::optional<std::string>& path);

// Applies the document's members named by each clip's path.
void apply_confirmations(std::vector<model::Clip>& clips, const nlohmann::json& document);

}  // namespace kivo::exporting
