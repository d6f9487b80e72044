#include "kivo-metadata-core/src/command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kivo::command_line {

namespace {

constexpr std::array<std::string_view, 5> value_options{"--out", "--also", "--keep", "--out-dir", "--confirm"};

bool is_value_option(const std::string& word) {
    return std::find(value_options.begin(), value_options.end(), word) != value_options.end();
}

// The word after the first occurrence of `option`; none when it is missing or the last word.
std::optional<std::string> first_value(const std::vector<std::string>& words, std::string_view option) {
    const auto at = std::find(words.begin(), words.end(), option);
    if (at == words.end() || at + 1 == words.end()) return std::nullopt;
    return *(at + 1);
}

std::vector<std::string> every_value(const std::vector<std::string>& words, std::string_view option) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == option) values.push_back(words[i + 1]);
    return values;
}

}  // namespace

Arguments parse(const std::vector<std::string>& words) {
    Arguments a;
    if (!words.empty()) a.command = words.front();
    // A command word that is a value option has a value too, which is then no path.
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (is_value_option(word)) {
            ++i;  // its value, whatever it looks like
            continue;
        }
        if (i == 0 || (word.size() >= 2 && word.starts_with("--"))) continue;
        a.paths.push_back(word);
    }
    a.out = first_value(words, "--out");
    a.out_dir = first_value(words, "--out-dir");
    a.confirm = first_value(words, "--confirm");
    a.also = every_value(words, "--also");
    a.keep = every_value(words, "--keep");
    a.share = std::find(words.begin(), words.end(), "--share") != words.end();
    a.unique_only = std::find(words.begin(), words.end(), "--unique-only") != words.end();
    return a;
}

}  // namespace kivo::command_line
