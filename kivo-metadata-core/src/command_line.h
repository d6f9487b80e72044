#pragma once

// Which argument words are the command, options, flags and paths.

#include <optional>
#include <string>
#include <vector>

namespace kivo::command_line {

struct Arguments {
    std::optional<std::string> command;  // the first word; none without words
    std::vector<std::string> paths;      // in order
    std::optional<std::string> out;      // the first "--out"'s value
    std::optional<std::string> out_dir;  // the first "--out-dir"'s value
    std::optional<std::string> confirm;  // the first "--confirm"'s value
    std::vector<std::string> also;       // every "--also"'s value, in order
    std::vector<std::string> keep;       // every "--keep"'s value, in order
    bool share = false;
    bool unique_only = false;
};

// `words` are the words after the program name. The word after a value option is its value
// whatever it looks like; other words of two or more characters beginning with "--" are flags,
// read or skipped; every remaining word after the command is a path ("-", "" and "-x" too).
// Options are looked for among all words, the command word and other options' values included.
Arguments parse(const std::vector<std::string>& words);

}  // namespace kivo::command_line
