/*
 * Finds the media files under the inputs and reads each into a clip, telling the caller what
 * happens on the way. run_scan drives it: collect walks the inputs and sorts out the rejected
 * ones, batches cuts the files, and exiftool reads one batch at a time. build_clip then joins a
 * file's entry in the batch table with what the own readers found. A ScanState lives through one
 * scan and carries the error count and the side-file listings from clip to clip.
 */
#include "kivo-metadata-core/src/scan.h"

#include "kivo-metadata-core/src/motion.h"
#include "kivo-metadata-core/src/normalize.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"
#include "platform/FolderListing.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace kivo::scan {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 15> media_extensions{"mov", "mp4", "m4v", "mxf", "r3d",  "crm",  "mts", "avi",
                                                             "mkv", "ari", "mpg", "dng", "braw", "m2ts", "mpeg"};

std::string ascii_lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Path order: component by component, each compared by its bytes, so "A/B.mov" comes before
// "A.mov".
bool component_less(const std::string& a, const std::string& b) { return fs::path(a).compare(fs::path(b)) < 0; }

std::string parent_text(const std::string& path) {
    return tallyport::replacingInvalidUTF8(fs::path(path).parent_path().string());
}

unsigned long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto elapsed = std::chrono::steady_clock::now() - since;
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

struct Attributes {
    bool read = false;
    unsigned long long size = 0;
    unsigned __int128 mtime_ns = 0;
};

Attributes attributes_of(const std::string& path) {
    Attributes a;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return a;
    a.read = true;
    a.size = static_cast<unsigned long long>(st.st_size);
    // A time before 1970 stays 0, as a negative number would wrap to a huge one when made
    // unsigned. 1 s and 5 ns give 1000000005.
    if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_nsec >= 0)
        a.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                     static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    return a;
}

// What one scan carries from clip to clip.
struct ScanState {
    std::size_t errors = 0;
    motion::SideFileListings listings;
};

// A failed exiftool result does not end the work: the own readers still run and fields are still
// built, while ok is then false. Tags, size and ext must be set before build_fields takes them.
model::Clip build_clip(const std::string& path, exiftool::BatchTable& table, bool exiftool_found,
                       unsigned long long share_ms, ScanState& counts) {
    model::Clip clip;
    const Attributes attributes = attributes_of(path);
    const std::string key = tallyport::replacingInvalidUTF8(path);
    if (const auto entry = table.find(key); entry == table.end()) {
        clip.error = exiftool_found ? "no result for file" : "exiftool not found";
    } else {
        if (auto* tags = std::get_if<std::vector<model::RawTag>>(&entry->second))
            clip.tags = std::move(*tags);
        else
            clip.error = std::get<std::string>(entry->second);
        // An entry serves one clip: its tags may already be moved out, so it is removed.
        table.erase(entry);
    }
    clip.size = attributes.size;
    clip.mtime_ns = attributes.mtime_ns;
    clip.ext = extension(path);
    if (clip.error)
        ++counts.errors;
    else
        clip.readers.push_back("exiftool");
    const Readings readings = read_own(path);
    for (auto& name : reader_names(readings)) clip.readers.push_back(std::move(name));
    clip.fields =
        normalize::build_fields(clip.tags, readings.timecode, readings.canon, readings.sony, clip.size, clip.ext);
    clip.motion = motion::to_json(motion::detect(path, clip.tags, &counts.listings));
    clip.dir = parent_text(path);
    clip.name = tallyport::replacingInvalidUTF8(tallyport::lastPathComponent(path));
    clip.path = key;
    // path is text, with invalid UTF-8 replaced, so two files may share it; path_bytes keeps the
    // exact name.
    clip.path_bytes = path;
    clip.ok = !clip.error;
    clip.scan_ms = share_ms;
    return clip;
}

}  // namespace

std::string extension(const std::string& path) {
    const std::string name = tallyport::lastPathComponent(path);
    const auto dot = name.rfind('.');
    // "A.B.MOV" gives "MOV"; ".mov" and "clip." give nothing.
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = name.substr(dot + 1);
    return tallyport::unicode::isValidUtf8(ext) ? ext : "";
}

bool is_media(const std::string& path) {
    const std::string name = tallyport::lastPathComponent(path);
    if (tallyport::unicode::isValidUtf8(name) && name.starts_with('.')) return false;
    const std::string ext = ascii_lowered(extension(path));
    if (ext.empty()) return false;
    return std::find(media_extensions.begin(), media_extensions.end(), ext) != media_extensions.end();
}

Readings read_own(const std::string& path) {
    Readings readings;
    const std::string ext = ascii_lowered(extension(path));
    if (ext == "mov" || ext == "mp4" || ext == "m4v") {
        readings.timecode = tmcd::read_start_timecode(path);
        readings.canon = cndm::read(path);
    }
    readings.sony = sony::read(path);
    return readings;
}

std::vector<std::string> reader_names(const Readings& readings) {
    std::vector<std::string> names;
    if (readings.timecode) names.push_back("kivo-tmcd");
    // A Canon reading with neither curve nor gamut is not named, though build_clip still passes it
    // to build_fields.
    if (readings.canon && (readings.canon->curve || readings.canon->gamut)) names.push_back("kivo-cndm");
    if (readings.sony) names.push_back("kivo-sony");
    return names;
}

std::vector<std::string> walk(const std::string& root) {
    std::vector<std::string> kept;
    if (is_regular_file(root)) {
        if (is_media(root)) kept.push_back(root);
        return kept;
    }
    // An explicit stack replaces recursion. The order in which folders are visited does not show,
    // since the result is sorted at the end.
    std::vector<std::string> folders{root};
    while (!folders.empty()) {
        // Moved out before the pop destroys it; the loop below may also push and so move the
        // vector's elements.
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        // A folder that cannot be listed gives what was read of it, or nothing.
        const auto listing = platform::listFolder(fs::path(folder));
        for (const auto& entry : listing.entries) {
            if (entry.name.starts_with('.')) continue;
            const std::string path = joined(folder, entry.name);
            struct stat own {};
            // lstat looks at the entry itself, so a link to a folder is not a folder here and a
            // loop of links cannot trap the walk. An entry that has gone since the listing is
            // passed over.
            if (::lstat(path.c_str(), &own) != 0) continue;
            if (S_ISDIR(own.st_mode)) {
                folders.push_back(path);
                continue;
            }
            const bool taken = S_ISREG(own.st_mode) || (S_ISLNK(own.st_mode) && is_regular_file(path));
            if (taken && is_media(path)) kept.push_back(path);
        }
    }
    std::stable_sort(kept.begin(), kept.end(), component_less);
    return kept;
}

Collected collect(const std::vector<std::string>& inputs) {
    Collected collected;
    // Shared by all inputs, so a folder and a file inside it give that file once. Paths are
    // compared by component: "a//b.mov" equals "a/b.mov", but a relative and an absolute spelling
    // stay two files.
    std::set<fs::path> seen;
    for (const auto& input : inputs) {
        std::vector<std::string> found = walk(input);
        struct stat st {};
        if (::stat(input.c_str(), &st) != 0) {
            collected.rejected.push_back({tallyport::replacingInvalidUTF8(input), "missing"});
        } else if (!found.empty()) {
            // An input whose files were all seen before adds nothing and is not rejected either.
            for (auto& file : found)
                if (seen.insert(fs::path(file)).second) collected.files.push_back(std::move(file));
        } else {
            collected.rejected.push_back(
                {tallyport::replacingInvalidUTF8(input), S_ISREG(st.st_mode) ? "unsupported_type" : "no_media"});
        }
    }
    return collected;
}

std::vector<std::vector<std::string>> batches(const std::vector<std::string>& files) {
    std::vector<std::vector<std::string>> cut;
    std::set<std::string> reported;
    for (const auto& file : files) {
        std::string printed = exiftool::as_reported(tallyport::replacingInvalidUTF8(file));
        // The empty test must come first, as back() needs an element. With 35 files that print
        // differently the batches hold 16, 16 and 3; reported covers the current batch only, so it
        // is cleared with each cut.
        if (cut.empty() || cut.back().size() == batch_size || reported.contains(printed)) {
            cut.emplace_back();
            reported.clear();
        }
        reported.insert(std::move(printed));
        cut.back().push_back(file);
    }
    return cut;
}

namespace {

// Scans and tells; keeps the clips in `kept` when given.
void run_scan(const std::vector<std::string>& inputs, const ProgressCallback& callback,
              const std::vector<std::string>& exiftool_search, std::vector<model::Clip>* kept) {
    auto report = [&callback](Progress event) {
        if (callback) callback(event);
    };
    Collected collected = collect(inputs);
    for (auto& rejected : collected.rejected) report(progress::Rejected{std::move(rejected)});
    report(progress::Found{collected.files.size()});

    // Started after collect, so the time in Done leaves out the walk but takes in the search for
    // exiftool.
    const auto scan_started = std::chrono::steady_clock::now();
    const std::optional<std::string> exiftool = exiftool::locate(exiftool_search);
    std::size_t clips = 0;
    ScanState counts;
    for (const auto& batch : batches(collected.files)) {
        const auto batch_started = std::chrono::steady_clock::now();
        exiftool::BatchTable table;
        // Without exiftool the table stays empty, and build_clip marks each clip "exiftool not
        // found" while the own readers still run.
        if (exiftool) table = exiftool::read_batch(*exiftool, batch);
        // The batch's time is split evenly: 800 ms over 16 files is 50 ms each, the remainder
        // dropped. batches puts a file into each batch it opens, so the divisor is not zero.
        const unsigned long long share = elapsed_ms(batch_started) / batch.size();
        for (const auto& file : batch) {
            model::Clip clip = build_clip(file, table, exiftool.has_value(), share, counts);
            // The event gets a copy, because the clip itself may be moved into kept afterwards.
            report(progress::Clip{clip});
            ++clips;
            if (kept) kept->push_back(std::move(clip));
        }
    }
    report(progress::Done{clips, counts.errors, elapsed_ms(scan_started)});
}

}  // namespace

std::vector<model::Clip> scan_many(const std::vector<std::string>& inputs, const ProgressCallback& callback,
                                   const std::vector<std::string>& exiftool_search) {
    std::vector<model::Clip> clips;
    run_scan(inputs, callback, exiftool_search, &clips);
    return clips;
}

void scan_each(const std::vector<std::string>& inputs, const ProgressCallback& callback,
               const std::vector<std::string>& exiftool_search) {
    // With no vector to fill, each clip ends with its turn of the loop.
    run_scan(inputs, callback, exiftool_search, nullptr);
}

}  // namespace kivo::scan
