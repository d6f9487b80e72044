/*
 * Builds the JSON document for a clip, works out which path it is stored under and puts it there
 * unless something foreign already holds that name. write_sidecar runs the steps in order:
 * sidecar_path picks the name, look_at decides whether it may be replaced, and only then is the
 * folder made and the text written. Folders are compared as lists of components, so "/a/b" is no
 * ancestor of "/a/bc". common_ancestor yields a folder that can serve as the `base` for mirroring
 * clips under an output folder. Nothing is kept between calls.
 */
#include "kivo-metadata-core/src/sidecar.h"

#include "kivo-metadata-core/src/output_file.h"
#include "kivo-metadata-core/src/side_file.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"
#include "platform/Fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::exporting {

namespace {

namespace fs = std::filesystem;

// A path as whole components: repeated and trailing separators make no difference.
struct Components {
    // Splitting drops the leading slash, so it is remembered here: "/" and "" both have no names
    // and differ in this flag alone.
    bool absolute = false;
    std::vector<std::string> names;
};

// "/a//b/" gives absolute and {"a", "b"}: an empty stretch between two slashes has end == at and
// is not pushed.
Components components_of(const std::string& path) {
    Components c;
    c.absolute = path.starts_with('/');
    std::size_t at = 0;
    while (at <= path.size()) {
        // When no slash is left, find gives npos and min turns it into the text's size, so the
        // last name is taken and `at` lands one past the size, which ends the loop.
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) c.names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return c;
}

// "." and ".." resolved by the text alone, as the folders of the clips are spelled: "d1/../d2" is
// "d2", "/.." is "/", and a relative path keeps the ".." it begins with.
Components lexically_normal(Components c) {
    std::vector<std::string> names;
    for (auto& name : c.names) {
        if (name == ".") continue;
        if (name == "..") {
            // A ".." can cancel a real name only. In "../../a" the second ".." finds another ".."
            // before it and must be kept, or the path would climb one level too few.
            if (!names.empty() && names.back() != "..") {
                names.pop_back();
                continue;
            }
            // An absolute list never holds a "..", so it is empty at this point: the root is its
            // own parent.
            if (c.absolute) continue;
        }
        names.push_back(std::move(name));
    }
    c.names = std::move(names);
    return c;
}

// With no names the result is "/" for an absolute path and "" for a relative one.
std::string text_of(const Components& c) {
    std::string text = c.absolute ? "/" : "";
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        if (i > 0) text += '/';
        text += c.names[i];
    }
    return text;
}

bool begins_with(const Components& path, const Components& prefix) {
    // The size test has to come before std::equal, which reads as many names from `path` as
    // `prefix` has.
    if (path.absolute != prefix.absolute || prefix.names.size() > path.names.size()) return false;
    return std::equal(prefix.names.begin(), prefix.names.end(), path.names.begin());
}

std::string joined(const std::string& folder, const std::string& name) {
    // An empty folder must not gain a slash, or a relative name would turn into one at the root.
    // An empty name is fine: joined("out", "") is "out/", to which the next join adds no second
    // slash.
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay as they are.
std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Makes the same choice as folder_of, so that folder and name come from the same source, either
// the path's bytes or the text members.
std::string name_of(const model::Clip& clip) {
    if (clip.path_bytes.empty()) return clip.name;
    return tallyport::lastPathComponent(clip.path_bytes);
}

// `foreign` also covers what cannot be read as ours: a folder, a dangling link, a file that is too
// large or fails to read.
enum class AtTheName { nothing, own, foreign };

// What is at the sidecar's name. Only a regular file (links followed) small enough to be ours is
// opened and read: opening a device can act on it, and opening a FIFO releases its writer.
AtTheName look_at(const std::string& path) {
    // lstat rather than stat, so a dangling link counts as present. The read then fails on it and
    // the name is refused instead of being taken for free.
    struct stat own {};
    // Anything else that stops a look (a folder that is missing or cannot be searched) stops the
    // write too, which reports it.
    if (::lstat(path.c_str(), &own) != 0) return AtTheName::nothing;
    const auto text = side::read_small(path, largest_own_sidecar);
    if (!text) return AtTheName::foreign;
    return is_own_sidecar(*text) ? AtTheName::own : AtTheName::foreign;
}

void append_escaped(std::string& out, std::string_view text) {
    constexpr char hex[] = "0123456789abcdef";
    for (std::size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        const std::size_t length = tallyport::decodeUTF8(text, at, cp);
        if (length == 0) {
            // Plain char may be signed, and a negative value would index `hex` out of range. Only
            // one byte is consumed, so decoding starts afresh at the next: 0xff becomes \xff.
            const auto byte = static_cast<unsigned char>(text[at]);
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
            ++at;
            continue;
        }
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
                    std::string digits;
                    // Digits come out lowest first and are put in front: 0x1b gives "b", then
                    // "1b". Zero would give no digits, but it has its own case above.
                    for (char32_t v = cp; v != 0; v >>= 4) digits.insert(digits.begin(), hex[v & 15]);
                    out += "\\u{" + digits + "}";
                } else {
                    out.append(text.substr(at, length));
                }
        }
        at += length;
    }
}

}  // namespace

// The five words match anywhere in the lowercased name, so "InternalSerialNumber" is dropped,
// while "sourcefile" and "directory" must be the whole name.
bool dropped_when_sharing(const model::RawTag& tag) {
    const std::string name = lowered(tag.name);
    constexpr std::array<std::string_view, 5> words{"serial", "filepath", "gps", "owner", "userid"};
    for (const auto word : words)
        if (name.find(word) != std::string::npos) return true;
    return name == "sourcefile" || name == "directory" || lowered(tag.group).find("gps") != std::string::npos;
}

nlohmann::json sidecar_json(const model::Clip& clip, const std::string& exiftool_text, bool share) {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& field : clip.fields) fields.push_back(model::to_json(field));
    nlohmann::json tags = nlohmann::json::array();
    for (const auto& tag : clip.tags)
        if (!share || !dropped_when_sharing(tag)) tags.push_back(model::to_json(tag));
    // Nanoseconds pass 2^64 in the year 2554 and most readers lose digits of a JSON number
    // beyond 2^53 anyway, so the time is a text of digits.
    nlohmann::json source{{"mtime_ns", model::decimal_text(clip.mtime_ns)}, {"name", clip.name}, {"size", clip.size}};
    // When sharing, the member is absent rather than empty, so readers of the document must not
    // count on it.
    if (!share) source["dir"] = clip.dir;
    return nlohmann::json{{"fields", std::move(fields)},
                          {"generator", {{"app", "KIVO Metadata"}, {"exiftool", exiftool_text}, {"version", generator_version}}},
                          {"readers", clip.readers},
                          {"schema", "kivo-metadata/1"},
                          {"share", share},
                          {"source", std::move(source)},
                          {"tags", std::move(tags)}};
}

std::string sidecar_text(const model::Clip& clip, const std::string& exiftool_text, bool share) {
    // The `replace` handler puts U+FFFD where a string holds invalid UTF-8; the default handler
    // would throw.
    return sidecar_json(clip, exiftool_text, share).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string folder_of(const model::Clip& clip) {
    // A bare file name has an empty parent, which `joined` later turns back into a bare name.
    if (clip.path_bytes.empty()) return clip.dir;
    return fs::path(clip.path_bytes).parent_path().string();
}

// Starts from the first clip's folder and drops names from its end until it holds each next one:
// "/a/b/c" with "/a/bd" shrinks to "/a/b", then "/a". It never grows again, so one pass is enough.
std::string common_ancestor(const std::vector<model::Clip>& clips) {
    if (clips.empty()) return "";
    Components candidate = lexically_normal(components_of(folder_of(clips.front())));
    for (std::size_t i = 1; i < clips.size(); ++i) {
        const Components folder = lexically_normal(components_of(folder_of(clips[i])));
        while (!begins_with(folder, candidate) && !candidate.names.empty()) candidate.names.pop_back();
    }
    return text_of(candidate);
}

// With base "/card" and output folder "/out", "/card/d1/C1.MP4" goes to
// "/out/d1/C1.MP4.kivo-metadata.json". The clip's extension stays in the name, so C1.MP4 and
// C1.MOV do not share a sidecar.
std::string sidecar_path(const model::Clip& clip, const std::string& base, const std::optional<std::string>& out_dir) {
    const std::string file = name_of(clip) + sidecar_suffix;
    const std::string folder = folder_of(clip);
    if (!out_dir) return joined(folder, file);
    const Components path = lexically_normal(components_of(folder));
    const Components under = lexically_normal(components_of(base));
    std::string relative;
    if (begins_with(path, under)) {
        const std::vector<std::string> rest(path.names.begin() + static_cast<std::ptrdiff_t>(under.names.size()),
                                            path.names.end());
        // A relative part that still climbs (past the start of a relative path) would put the
        // sidecar outside the output folder.
        if (std::find(rest.begin(), rest.end(), "..") == rest.end()) relative = text_of({false, rest});
    }
    return joined(joined(*out_dir, relative), file);
}

std::string lexically_normal(const std::string& path) { return text_of(lexically_normal(components_of(path))); }

// The parser is told not to throw: malformed text yields a discarded value, which is not an object
// and so is not ours. Any version after the slash is accepted, so "kivo-metadata/2" would count as
// ours too.
bool is_own_sidecar(const std::string& text) {
    if (!tallyport::unicode::isValidUtf8(text)) return false;
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return false;
    const auto schema = document.find("schema");
    // The type is tested before get_ref, which throws when the value is not a string.
    return schema != document.end() && schema->is_string() &&
           schema->get_ref<const std::string&>().starts_with("kivo-metadata/");
}

std::string os_error_text(int error) {
    return platform::errnoText(error) + " (os error " + std::to_string(error) + ")";
}

WriteResult write_sidecar(const model::Clip& clip, const std::string& base, const std::optional<std::string>& out_dir,
                          const std::string& exiftool_text, bool share) {
    try {
        const std::string path = sidecar_path(clip, base, out_dir);
        // Looking comes before making folders, so a refusal leaves no new folders behind.
        if (look_at(path) == AtTheName::foreign) return result::RefusedForeign{path};
        std::error_code ec;
        const fs::path folder = fs::path(path).parent_path();
        // A bare name has no parent to make. A folder that already exists sets no error.
        if (!folder.empty()) fs::create_directories(folder, ec);
        if (ec) return result::Error{os_error_text(ec.value())};
        if (const int error = output::replace_atomically(path, sidecar_text(clip, exiftool_text, share)))
            return result::Error{os_error_text(error)};
        return result::Written{path};
    } catch (const std::bad_alloc&) {
        return result::Error{os_error_text(ENOMEM)};
    }
}

// The variant has three alternatives, so once the first two are ruled out std::get cannot throw.
std::string debug_text(const WriteResult& result) {
    std::string out;
    auto named = [&out](const char* name, const std::string& value) {
        out = name;
        out += "(\"";
        append_escaped(out, value);
        out += "\")";
    };
    if (const auto* written = std::get_if<result::Written>(&result))
        named("Written", written->path);
    else if (const auto* refused = std::get_if<result::RefusedForeign>(&result))
        named("RefusedForeign", refused->path);
    else
        named("Error", std::get<result::Error>(result).message);
    return out;
}

}  // namespace kivo::exporting
