/*
 * Looks for motion data that belongs to one clip, in side files next to it and in its tags, and
 * weighs the finds into a ready flag and notes. detect goes through the project file, then the
 * logs, then the tags, and draws its conclusions last because they depend on all three. Logs pass
 * line by line through a small state machine and projects through streaming parser callbacks, so
 * neither file is held whole in memory. Files are opened by the bytes of the given path, while
 * reported paths have invalid UTF-8 replaced. Callers may share folder listings between calls.
 */
#include "kivo-metadata-core/src/motion.h"

#include "kivo-metadata-core/src/normalize.h"
#include "kivo-metadata-core/src/side_file.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"
#include "platform/FolderListing.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::motion {

namespace {

// A line longer than this cannot be a Gyroflow CSV line worth reading; it ends the log unread
// instead of growing memory with the file.
constexpr std::size_t gcsv_line_limit = 1 << 20;
// Nesting deeper than this ends a project's parse as invalid: the parser's own stack grows with it.
constexpr std::size_t project_depth_limit = 4096;
// Caps on what is reported, not on what is examined: a project's remaining keys and a clip's
// remaining tags are still read.
constexpr std::size_t project_key_count = 12;
constexpr std::size_t hint_limit = 6;

// White space and letter case by the same Unicode rules as the field table's.
std::string_view trimmed(std::string_view text) { return normalize::trim_white_space(text); }

std::string lowered(std::string_view text) { return tallyport::unicode::lowercased(text); }

struct NameParts {
    std::string stem;
    std::string extension;
};

// Splits at the last dot, so "A.B.MP4" gives "A.B" and "MP4". A name whose only dot comes first,
// such as ".hidden", is all stem and has no extension.
NameParts parts_of(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// An empty folder adds no slash, as that would turn a relative name into one under the root.
std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// A decimal number and nothing else: strtod and from_chars also take "nan", "inf" and
// hexadecimal, which a log must not smuggle in. Out of range gives an infinity.
std::optional<double> strict_decimal(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    // Digits are counted on both sides of the point together, so "5." and ".5" pass while "." and
    // a lone sign do not.
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
        // An exponent mark needs digits after it: "1e3" passes, "1e" and "1e+" are refused.
        if (exponent == 0) return std::nullopt;
    }
    // Anything left over refuses the text, a trailing space included, so callers trim first where
    // they want to allow it.
    if (i != text.size()) return std::nullopt;
    // The extractor never changes the C locale, so the decimal point is ".".
    const std::string copy(text);
    // strtod needs a terminated string, which a view does not promise; hence the copy.
    return std::strtod(copy.c_str(), nullptr);
}

// The rules of a Gyroflow CSV, fed one line at a time.
class GcsvReader {
public:
    // False once the log is known to be unusable.
    bool line(std::string_view raw) {
        if (!tallyport::unicode::isValidUtf8(raw)) return fail();
        const std::string_view text = trimmed(raw);
        // Blank lines are skipped at every stage, even before the opening line and between rows.
        if (text.empty()) return true;
        switch (stage_) {
        case Stage::first:
            if (text != "GYROFLOW IMU LOG" && text != "CAMERA IMU LOG") return fail();
            stage_ = Stage::metadata;
            return true;
        case Stage::metadata:
            if (text.starts_with("t,")) {
                // One column more than there are commas: "t,gx,gy,gz" has three commas and gives
                // 4. Each later row must have exactly that many fields.
                columns_ = 1;
                for (const char c : text) columns_ += c == ',';
                stage_ = Stage::rows;
                return true;
            }
            metadata(text);
            return true;
        case Stage::rows:
            return row(text);
        case Stage::failed:
            return false;
        }
        return false;
    }

    // Judges the whole log, so it is asked after the last line. It takes a column line, a usable
    // tscale, at least 20 rows and a duration that is finite and above zero; a negative scale or
    // equal first and last times therefore give nothing.
    std::optional<GyroLog> result(const std::string& path) const {
        if (stage_ != Stage::rows || !tscale_ || rows_ < 20) return std::nullopt;
        const double duration = *tscale_ * (last_ - first_);
        if (!std::isfinite(duration) || !(duration > 0)) return std::nullopt;
        GyroLog log;
        log.path = tallyport::replacingInvalidUTF8(path);
        log.samples = rows_;
        log.duration_s = duration;
        // Samples bound one interval fewer than their number. With 1001 rows, times from 0 to 1000
        // and a tscale of 0.001, the duration is 1 s and the rate 1000 Hz.
        log.rate_hz = static_cast<double>(rows_ - 1) / duration;
        log.vendor = vendor_;
        return log;
    }

private:
    enum class Stage { first, metadata, rows, failed };

    // Failure is final: no stage leads out of it, and result gives nothing for it.
    bool fail() {
        stage_ = Stage::failed;
        return false;
    }

    // Splits at the first comma only, so a vendor text may contain commas itself. Unknown keys are
    // ignored, and a line without a comma has an empty value.
    void metadata(std::string_view text) {
        const auto comma = text.find(',');
        const std::string_view key = text.substr(0, comma);
        const std::string_view value = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (key == "tscale") {
            // A scale that is no finite number is no scale: it would make a rate of nonsense.
            const auto scale = strict_decimal(value);
            // The last tscale line counts, even when it is unusable: it then clears an earlier
            // good one.
            tscale_ = scale && std::isfinite(*scale) ? scale : std::nullopt;
        } else if (key == "vendor") {
            vendor_ = std::string(value);
        }
    }

    // Checks one sample row; a single bad row makes the whole log unusable. The first field is the
    // time in units of tscale, and the others are only checked to be finite numbers.
    bool row(std::string_view text) {
        std::size_t fields = 0;
        double time = 0;
        for (std::size_t start = 0;;) {
            const auto comma = text.find(',', start);
            const std::string_view field = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
            const auto value = strict_decimal(field);
            if (!value || !std::isfinite(*value)) return fail();
            if (fields == 0) time = *value;
            ++fields;
            // The end is tested after the field has been checked, so a trailing comma as in "1,2,"
            // yields an empty third field and is refused.
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (fields != columns_) return fail();
        // Times may repeat but not run backwards, which lets the duration be taken from the first
        // and last rows alone.
        if (rows_ > 0 && time < last_) return fail();
        if (rows_ == 0) first_ = time;
        last_ = time;
        ++rows_;
        return true;
    }

    Stage stage_ = Stage::first;
    std::size_t columns_ = 0;
    std::optional<double> tscale_;
    std::string vendor_;
    std::uint64_t rows_ = 0;
    double first_ = 0;
    double last_ = 0;
};

// What GyroProject needs from a project, gathered while the parser streams through it.
class ProjectSax {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(number_integer_t) { return scalar(); }
    bool number_unsigned(number_unsigned_t) { return scalar(); }
    bool number_float(number_float_t, const string_t&) { return scalar(); }
    bool binary(binary_t&) { return scalar(); }
    // A lens member counts when it is a string with more than white space in it. The other value
    // callbacks mark it as missing, so a number or null there does not count.
    bool string(string_t& value) {
        if (in_calibration_member()) set_lens(!trimmed(value).empty());
        return true;
    }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& name) {
        if (depth_ == 1) {
            top_key_ = name;
            keys_.insert(name);
            // Keeps the 12 smallest names in byte order, whatever order the file has them in. With
            // "b" to "m" held, a new "a" pushes out "m".
            if (keys_.size() > project_key_count) keys_.erase(std::prev(keys_.end()));
            // The member's presence is enough; its value is not looked at.
            if (name == "videofile") has_videofile_ = true;
            // A repeated member replaces the earlier one, as a parsed document would have it.
            if (name == "offsets") has_sync_ = false;
            if (name == "calibration_data") camera_ok_ = lens_ok_ = false;
        } else if (depth_ == 2 && second_is_object_) {
            // One member inside an offsets object is enough. An empty object or an array leaves
            // the flag false.
            if (top_key_ == "offsets") has_sync_ = true;
            second_key_ = name;
        }
        return true;
    }
    // Returning false ends the parse as failed; the caller learns of it from sax_parse's result.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Meant for after a successful parse. A document whose top level is not an object is still
    // valid JSON, but what was gathered from it is not passed on.
    void fill(GyroProject& project) const {
        project.valid_json = true;
        if (!top_is_object_) return;
        project.has_videofile = has_videofile_;
        project.has_sync = has_sync_;
        project.has_lens = camera_ok_ || lens_ok_;
        project.keys.assign(keys_.begin(), keys_.end());
    }

private:
    // Depth 2 means directly inside a member of the top object, so a camera_model nested deeper is
    // not mistaken for the one looked for.
    bool in_calibration_member() const {
        return depth_ == 2 && second_is_object_ && top_key_ == "calibration_data" &&
               (second_key_ == "camera_model" || second_key_ == "lens_model");
    }
    void set_lens(bool ok) { (second_key_ == "camera_model" ? camera_ok_ : lens_ok_) = ok; }
    bool scalar() {
        if (in_calibration_member()) set_lens(false);
        return true;
    }
    bool open(bool object) {
        // Has to come before the depth changes: at this point the container being opened is itself
        // the value of the lens member, and a container is no lens name.
        if (in_calibration_member()) set_lens(false);
        if (depth_ == 0) top_is_object_ = object;
        if (depth_ == 1) {
            second_is_object_ = object;
            second_key_.clear();
        }
        // A false return makes the parser give up, so the level past the limit leaves the project
        // marked as not valid.
        return ++depth_ <= project_depth_limit;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool top_is_object_ = false;
    bool second_is_object_ = false;
    std::string top_key_;
    std::string second_key_;
    std::set<std::string> keys_;
    bool has_videofile_ = false;
    bool has_sync_ = false;
    bool camera_ok_ = false;
    bool lens_ok_ = false;
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Gives at most one hint per tag, the first rule that fits winning: a tag named GyroData in a
// GoPro group is a "vendor group", not a "tag". Matching ignores case, but group and name keep
// their own spelling in the evidence.
std::optional<Embedded> hint_of(const model::RawTag& tag) {
    const std::string name = lowered(tag.name);
    const std::string group = lowered(tag.group);
    const std::string printed = lowered(tag.printed.value_or(""));
    const std::string evidence = tag.group + ":" + tag.name;
    if (name == "metaformat" && (printed == "gpmd" || printed == "djmd" || printed == "camm" || printed == "rtmd"))
        return Embedded{"stream", evidence + " = " + printed};
    if (group.starts_with("gopro") || group.starts_with("insta360")) return Embedded{"vendor group", evidence};
    if (name.find("gyro") != std::string::npos) return Embedded{"tag", evidence};
    return std::nullopt;
}

}  // namespace

// Reads in blocks and carries an unfinished line over to the next one. Uses pread, so the caller's
// offset stays where it was. A read error gives up the whole log rather than judging a part of it.
std::optional<GyroLog> parse_gcsv(int fd, const std::string& path) {
    GcsvReader reader;
    std::string line;
    std::string buffer(64 * 1024, '\0');
    // Read from the start whatever the descriptor's offset: the caller may have just written it.
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        offset += got;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        for (;;) {
            const auto lf = chunk.find('\n');
            line.append(chunk.substr(0, lf));
            // Checked after each appended piece, so a file without line feeds is dropped at most
            // one 64 KiB block past the limit.
            if (line.size() > gcsv_line_limit) return std::nullopt;
            if (lf == std::string_view::npos) break;
            if (!reader.line(line)) return std::nullopt;
            line.clear();
            chunk.remove_prefix(lf + 1);
        }
    }
    // The last line may lack its line feed and is fed here.
    if (!line.empty() && !reader.line(line)) return std::nullopt;
    return reader.result(path);
}

std::optional<GyroLog> parse_gcsv(const std::string& path) {
    const auto fd = side::open_regular(path);
    if (!fd) return std::nullopt;
    return parse_gcsv(fd->get(), path);
}

GyroProject read_project(int fd, const std::string& path) {
    GyroProject project;
    project.path = tallyport::replacingInvalidUTF8(path);
    // fclose closes the descriptor it was given, so the stream gets a duplicate and the caller's
    // stays open. Until fdopen succeeds, each early return has to close the duplicate itself.
    const int own = ::dup(fd);
    if (own < 0) return project;
    // The duplicate shares the offset, which may be anywhere: the project is read from its start.
    if (::lseek(own, 0, SEEK_SET) != 0) {
        ::close(own);
        return project;
    }
    const std::unique_ptr<std::FILE, FileCloser> file(::fdopen(own, "rb"));
    if (!file) {
        ::close(own);
        return project;
    }
    ProjectSax sax;
    // The parser checks UTF-8 in strings; any other byte outside ASCII is a syntax error.
    if (nlohmann::json::sax_parse(file.get(), &sax)) sax.fill(project);
    return project;
}

namespace {

std::vector<std::string> motion_log_names(const std::string& folder) {
    std::vector<std::string> names;
    const auto listing = platform::listFolder(std::filesystem::path(folder));
    for (const auto& entry : listing.entries) {
        const std::string ext = lowered(parts_of(entry.name).extension);
        if (ext == "gcsv" || ext == "bbl" || ext == "bfl") names.push_back(entry.name);
    }
    return names;
}

}  // namespace

// A folder is listed on first request and answered from memory afterwards, also when it held no
// logs. Files added later are not seen through the same object.
const std::vector<std::string>& SideFileListings::names_in(const std::string& folder) {
    auto at = folders_.find(folder);
    if (at == folders_.end()) at = folders_.emplace(folder, motion_log_names(folder)).first;
    return at->second;
}

Motion detect(const std::string& path, const std::vector<model::RawTag>& tags, SideFileListings* listings) {
    Motion motion;
    const std::string raw_name = tallyport::lastPathComponent(path);
    std::string folder = path.substr(0, path.size() - raw_name.size());
    // A bare file name leaves no folder part, and the listing needs a name for the current
    // directory.
    if (folder.empty()) folder = ".";
    const std::string name = tallyport::unicode::isValidUtf8(raw_name) ? raw_name : "";
    const std::string stem = parts_of(name).stem;

    // For A.MP4 this tries A.gyroflow and then A.MP4.gyroflow. The first regular file ends the
    // search, even if its content turns out to be unusable.
    for (const auto& candidate : {stem + ".gyroflow", name + ".gyroflow"}) {
        const std::string project_path = joined(folder, candidate);
        struct stat st {};
        if (::stat(project_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A project that cannot be opened is still reported, as one that says nothing.
        if (const auto fd = side::open_regular(project_path)) {
            motion.project = read_project(fd->get(), project_path);
        } else {
            motion.project.emplace();
            motion.project->path = tallyport::replacingInvalidUTF8(project_path);
        }
        break;
    }

    std::vector<std::string> listed_here;
    if (!listings) listed_here = motion_log_names(folder);
    for (const auto& entry_name : listings ? listings->names_in(folder) : listed_here) {
        const NameParts entry_parts = parts_of(entry_name);
        // A log belongs to the clip when its name without extension is the clip's stem or full
        // name: both A.gcsv and A.MP4.gcsv go with A.MP4. This comparison is case-sensitive,
        // unlike the one for extensions.
        if (entry_parts.stem != stem && entry_parts.stem != name) continue;
        const std::string ext = lowered(entry_parts.extension);
        const char* kind = ext == "gcsv" ? "Gyroflow CSV" : (ext == "bbl" || ext == "bfl") ? "Betaflight blackbox" : nullptr;
        if (!kind) continue;
        motion.external.push_back({tallyport::replacingInvalidUTF8(joined(folder, entry_name)), kind});
        // The first CSV that parses is used; one that fails stays listed as external and leaves
        // the place to the next. Blackbox files are listed without being read.
        if (!motion.gyro && ext == "gcsv") motion.gyro = parse_gcsv(joined(folder, entry_name));
    }

    bool accelerometer = false;
    for (const auto& tag : tags) {
        // Stands before the limit check, so an accelerometer tag is noticed even once the hints
        // are full.
        if (lowered(tag.name).starts_with("accelerometer")) accelerometer = true;
        const auto hint = hint_of(tag);
        if (!hint || motion.embedded.size() >= hint_limit) continue;
        bool seen = false;
        // The same group and name can occur many times in the tags; repeats must not use up the
        // six places.
        for (const auto& earlier : motion.embedded) seen = seen || earlier.evidence == hint->evidence;
        if (!seen) motion.embedded.push_back(*hint);
    }

    const auto& p = motion.project;
    // Needs both halves: a usable CSV log, and a valid project that names a video and has sync and
    // lens data. Hints from tags play no part.
    motion.ready = motion.gyro && p && p->valid_json && p->has_videofile && p->has_sync && p->has_lens;
    if (accelerometer) motion.notes.push_back("accel_snapshot");
    if (motion.gyro && !motion.ready) motion.notes.push_back("gyro_needs_project");
    // The gyro log needs no test here, since it is set only after its file has been added to the
    // external list.
    if (motion.embedded.empty() && motion.external.empty() && !motion.project) motion.notes.push_back("none_detected");
    return motion;
}

nlohmann::json to_json(const Motion& motion) {
    // Each member is set whether or not something was found: lists start as arrays so they print
    // as [], and a missing project or gyro log is null.
    nlohmann::json out = nlohmann::json::object();
    out["embedded"] = nlohmann::json::array();
    for (const auto& e : motion.embedded)
        out["embedded"].push_back({{"kind", e.kind}, {"evidence", e.evidence}, {"confidence", e.confidence}});
    out["external"] = nlohmann::json::array();
    for (const auto& e : motion.external) out["external"].push_back({{"path", e.path}, {"kind", e.kind}});
    out["project"] = nullptr;
    if (const auto& p = motion.project)
        out["project"] = {{"path", p->path},         {"valid_json", p->valid_json}, {"has_videofile", p->has_videofile},
                          {"has_sync", p->has_sync}, {"has_lens", p->has_lens},     {"keys", p->keys}};
    out["gyro"] = nullptr;
    if (const auto& g = motion.gyro)
        out["gyro"] = {{"path", g->path},         {"kind", g->kind},         {"samples", g->samples},
                       {"rate_hz", g->rate_hz},   {"duration_s", g->duration_s}, {"vendor", g->vendor}};
    out["ready"] = motion.ready;
    out["notes"] = motion.notes;
    return out;
}

}  // namespace kivo::motion
