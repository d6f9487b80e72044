/*
 * Runs exiftool on a batch of files and turns its JSON into tags for each file. read_batch runs it
 * twice, once for numeric values and once for printed ones, and merge joins the two by reported
 * path and keys the result by the caller's file names. Each run yields either a list of objects or
 * a failure text, and a failure in either run becomes the entry of every file in the batch.
 */
#include "kivo-metadata-core/src/exiftool.h"

#include "Tallyport/core/UTF8.h"
#include "platform/Fd.h"
#include "platform/Process.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace kivo::exiftool {

namespace {

// Printing a value recurses once per level of nesting; exiftool's own output is a few levels
// deep, so anything deeper is treated as output that is not exiftool's.
constexpr int max_nesting = 64;

bool exists(const std::string& path) {
    struct stat st {};
    // Follows symbolic links and asks only whether something is there, not whether it can be
    // executed.
    return ::stat(path.c_str(), &st) == 0;
}

platform::ProcessResult run_exiftool(const std::string& exiftool, std::vector<std::string> arguments) {
    platform::ProcessOptions options;
    options.program = exiftool;
    options.arguments = std::move(arguments);
    // Whoever ends the extractor by its process group (the application's cancel, a Ctrl-C)
    // ends exiftool with it.
    options.ownProcessGroup = false;
    return platform::Process::run(std::move(options));
}

// Whether JSON text opens more than `max_nesting` arrays and objects inside one another. Counted
// before parsing, so that no deep value is ever built.
bool nested_too_deep(const std::string& text) {
    // Brackets inside strings are not counted. Stray closers can take the depth below zero, but
    // the parser refuses such text in any case.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // An escape covers one character: in two backslashes followed by a quote, the second
            // backslash is used up and the quote ends the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Level 64 is still accepted; opening level 65 ends the count.
            if (++depth > max_nesting) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

// Turns each three-byte replacement character into a single "?", so "a", the replacement character
// and "b" become "a?b". canonical_key uses this form to recognise reported names.
std::string as_reported(const std::string& text) {
    static const std::string replacement = "\xEF\xBF\xBD";
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(replacement, at)) != std::string::npos; at = found + replacement.size()) {
        out.append(text, at, found - at);
        out += '?';
    }
    out.append(text, at, std::string::npos);
    return out;
}

namespace {

// Used for comparison only: the folded text is never returned as a key.
std::string folded(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\\') c = '/';
    return tallyport::unicode::lowercased(out);
}

std::string printed_text(const nlohmann::json& value) {
    // A string is given without JSON quotes; numbers, arrays and objects become compact JSON text.
    return value.is_string() ? value.get<std::string>() : model::compact_text(value);
}

}  // namespace

const std::vector<std::string>& default_search_list() {
    static const std::vector<std::string> list{"/opt/homebrew/bin/exiftool", "/usr/local/bin/exiftool",
                                               "/usr/bin/exiftool"};
    return list;
}

std::optional<std::string> locate(const std::vector<std::string>& search_list) {
    // A variable that is unset, empty, not valid UTF-8 or names nothing is passed over, and the
    // search list decides.
    if (const char* named = std::getenv("KIVO_EXIFTOOL");
        named && *named && tallyport::unicode::isValidUtf8(named) && exists(named)) {
        std::error_code ec;
        // The overload with an error code does not report a failed lookup by throwing; such a
        // failure falls through to the list.
        const auto absolute = std::filesystem::absolute(named, ec);
        if (!ec) return absolute.string();
    }
    for (const auto& path : search_list)
        if (exists(path)) return path;
    return std::nullopt;
}

std::optional<std::string> version(const std::string& exiftool) {
    const auto result = run_exiftool(exiftool, {"-ver"});
    // Only a failed launch gives nothing; the exit status is not looked at.
    if (!result.launched) return std::nullopt;
    return platform::trimmedOutput(tallyport::replacingInvalidUTF8(result.standardOutput));
}

RunResult run(const std::string& exiftool, const std::vector<std::string>& files, bool numeric) {
    // The group option puts a prefix and a colon before tag names, which merge splits off again.
    std::vector<std::string> arguments{"-json", "-G1", "-a", "-u", "-q", "-q", "-api", "largefilesupport=1"};
    if (numeric) arguments.push_back("-n");
    // Ends the options: a file named "-x.mov" would otherwise be taken for one and left out.
    arguments.push_back("--");
    arguments.insert(arguments.end(), files.begin(), files.end());

    const auto result = run_exiftool(exiftool, std::move(arguments));
    // A string in the result means failure and a vector means success, so the text alone tells
    // callers that the run failed.
    if (!result.launched) return "exiftool: " + platform::errnoText(result.launchError);
    return parse_output(result.standardOutput, result.standardError);
}

RunResult parse_output(const std::string& standard_output, const std::string& standard_error) {
    // Done before parsing, because the JSON parser throws on invalid UTF-8.
    const std::string text = tallyport::replacingInvalidUTF8(standard_output);
    // No output at all is a failure, explained by whatever exiftool wrote to standard error, which
    // may itself be empty.
    if (platform::trimmedOutput(text).empty())
        return platform::trimmedOutput(tallyport::replacingInvalidUTF8(standard_error));
    if (nested_too_deep(text))
        return "exiftool json: values nested deeper than " + std::to_string(max_nesting) + " levels";
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::string("exiftool json: ") + e.what();
    }
    if (!parsed.is_array()) return std::string("exiftool json: the output is not an array");
    std::vector<nlohmann::json> objects;
    // Elements that are not objects are dropped without failing the batch.
    for (auto& element : parsed)
        if (element.is_object()) objects.push_back(std::move(element));
    return objects;
}

// Goes through the whole list once for each kind of match, the strictest first. With "A.mov" and
// "a.mov" in the list, a reported "a.mov" finds the second, though the folded comparison would
// have stopped at the first. A name that matches nothing is returned unchanged.
std::string canonical_key(const std::string& reported, const std::vector<std::string>& file_texts) {
    for (const auto& file : file_texts)
        if (file == reported) return file;
    for (const auto& file : file_texts)
        if (as_reported(file) == reported) return file;
    const std::string wanted = folded(reported);
    for (const auto& file : file_texts)
        if (folded(file) == wanted) return file;
    return reported;
}

BatchTable read_batch(const std::string& exiftool, const std::vector<std::string>& files) {
    std::vector<std::string> file_texts;
    // The table keys are valid UTF-8, while exiftool is given the file names with their bytes
    // untouched.
    for (const auto& file : files) file_texts.push_back(tallyport::replacingInvalidUTF8(file));

    const RunResult numeric = run(exiftool, files, true);
    const RunResult printed = run(exiftool, files, false);
    return merge(numeric, printed, file_texts);
}

BatchTable merge(const RunResult& numeric, const RunResult& printed, const std::vector<std::string>& file_texts) {
    BatchTable table;
    // When both runs failed, the numeric run's text is the one kept.
    const std::string* failure = std::get_if<std::string>(&numeric);
    if (!failure) failure = std::get_if<std::string>(&printed);
    if (failure) {
        for (const auto& key : file_texts) table[key] = *failure;
        return table;
    }

    // The pointers lead into the printed result, which outlives this map. If a path is reported
    // twice, the later object is used.
    std::map<std::string, const nlohmann::json*> printed_by_path;
    for (const auto& object : std::get<std::vector<nlohmann::json>>(printed)) {
        const auto source = object.find("SourceFile");
        if (source != object.end() && source->is_string()) printed_by_path[source->get<std::string>()] = &object;
    }

    for (const auto& object : std::get<std::vector<nlohmann::json>>(numeric)) {
        const auto source = object.find("SourceFile");
        const std::string reported = source != object.end() && source->is_string() ? source->get<std::string>() : "";
        // Both runs report a path in the same spelling, so it is matched as reported; only the
        // table key is made canonical.
        const auto printed_entry = printed_by_path.find(reported);
        const nlohmann::json* printed_object = printed_entry != printed_by_path.end() ? printed_entry->second : nullptr;

        std::vector<model::RawTag> tags;
        for (const auto& [key, value] : object.items()) {
            if (key == "SourceFile") continue;
            model::RawTag tag;
            // Split at the first colon: "Track1:Duration" gives group "Track1" and name
            // "Duration", and a further colon would stay in the name.
            if (const auto colon = key.find(':'); colon != std::string::npos) {
                tag.group = key.substr(0, colon);
                tag.name = key.substr(colon + 1);
            } else {
                tag.name = key;
            }
            tag.raw = value;
            if (printed_object) {
                // Looked up by the full key, group included. A tag missing from the printed run
                // keeps its raw value and gets no printed text.
                if (const auto same = printed_object->find(key); same != printed_object->end())
                    tag.printed = printed_text(*same);
            }
            tags.push_back(std::move(tag));
        }
        // A file that exiftool did not report gets no entry, and a second object for the same key
        // replaces the first.
        table[canonical_key(reported, file_texts)] = std::move(tags);
    }
    return table;
}

}  // namespace kivo::exiftool
