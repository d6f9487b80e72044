#pragma once

// The media files under the paths given, read into clips batch by batch, with progress told as it
// happens.

#include "kivo-metadata-core/src/cndm.h"
#include "kivo-metadata-core/src/exiftool.h"
#include "kivo-metadata-core/src/model.h"
#include "kivo-metadata-core/src/sony.h"
#include "kivo-metadata-core/src/tmcd.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::scan {

// Files read by one exiftool batch (two runs of exiftool each).
constexpr std::size_t batch_size = 16;

// Whether the path names a media file by its extension; hidden names never do.
bool is_media(const std::string& path);

// The extension of the path's last component without its dot ("" when it has none; a leading dot
// does not count), as spelled there.
std::string extension(const std::string& path);

// The media files at or under `root`, sorted component by component, each by its bytes. Hidden
// entries, links to folders, devices, pipes and sockets are left out; a link to a file is kept
// under the link's path.
std::vector<std::string> walk(const std::string& root);

// What the extractor's own readers found in one file, each possibly absent.
struct Readings {
    std::optional<tmcd::StartTimecode> timecode;
    std::optional<cndm::CanonColour> canon;
    std::optional<sony::Sony> sony;
};

// The own readers run on one file; the timecode and Canon readers only for "mov", "mp4" and
// "m4v", the Sony reader for every file.
Readings read_own(const std::string& path);

// The names of the own readers that contributed, in the clip's order.
std::vector<std::string> reader_names(const Readings& readings);

struct Rejected {
    std::string path;    // the input as text
    std::string reason;  // "missing", "unsupported_type" or "no_media"
};

struct Collected {
    std::vector<std::string> files;  // each file once, in the order found
    std::vector<Rejected> rejected;  // in input order
};

Collected collect(const std::vector<std::string>& inputs);

// The files in order, cut into batches of at most `batch_size` for exiftool. A file whose path,
// as exiftool reports it, equals that of a file already in the batch starts the next batch, so
// that every object exiftool prints stands for one file only (names that differ only in bytes
// that are not UTF-8 are printed alike).
std::vector<std::vector<std::string>> batches(const std::vector<std::string>& files);

namespace progress {
struct Rejected {
    scan::Rejected input;
};
struct Found {
    std::size_t count = 0;
};
struct Clip {
    model::Clip clip;
};
struct Done {
    std::size_t clips = 0;
    std::size_t errors = 0;  // clips without exiftool tags
    unsigned long long ms = 0;
};
}  // namespace progress

using Progress = std::variant<progress::Rejected, progress::Found, progress::Clip, progress::Done>;
using ProgressCallback = std::function<void(const Progress&)>;

// The clips of every media file under `inputs`, in collected order. exiftool is looked for once,
// in `exiftool_search` after "KIVO_EXIFTOOL".
std::vector<model::Clip> scan_many(const std::vector<std::string>& inputs, const ProgressCallback& callback = {},
                                   const std::vector<std::string>& exiftool_search = exiftool::default_search_list());

// The same for a caller that only follows the events: no clip is kept once it was told, so the
// memory held stays that of one batch however many clips there are.
void scan_each(const std::vector<std::string>& inputs, const ProgressCallback& callback,
               const std::vector<std::string>& exiftool_search = exiftool::default_search_list());

}  // namespace kivo::scan
