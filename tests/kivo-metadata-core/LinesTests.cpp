// The printed lines as golden cases. Each folder under cases/lines/ that has a files.tsv is a
// small card: the files to make (name, size, modification time in seconds and nanoseconds; the
// name with \t, \n, \\ and \xNN escapes, "/" making folders), exiftool's canned output for the
// numeric and the printed run (numeric.json, printed.json, and numeric.err for its standard
// error), the argument words (arguments, one a line; "scan ." without it) and the whole standard
// output expected (expected.jsonl). The program runs inside the card, so paths read "./name".
// Times in milliseconds are not the program's to fix; they are compared as 0. With
// KIVO_LINES_WRITE set, the outputs are written as expected.jsonl instead: read them before
// committing them.
#include "kivo-metadata-core/src/model.h"

#include "tests/kivo-metadata-core/ExtractorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using kivo::testing::FakeExiftool;
using kivo::testing::runExtractor;

const fs::path casesDir = fs::path(KIVO_CASES_DIR) / "lines";

std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string maskedTimes(const std::string& output) {
    static const std::regex scanMs("\"scan_ms\":[0-9]+");
    static const std::regex ms("\"ms\":[0-9]+");
    return std::regex_replace(std::regex_replace(output, scanMs, "\"scan_ms\":0"), ms, "\"ms\":0");
}

std::optional<std::string> readIfThere(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return testsupport::readFile(path);
}

// A folder for one card, on /dev/shm where there is one: tmpfs keeps any modification time.
class CardFolder {
public:
    CardFolder() {
        const fs::path base = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                                  ? fs::path("/dev/shm")
                                  : testsupport::testRoot();
        std::string pattern = (base / "kivo-lines-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~CardFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    CardFolder(const CardFolder&) = delete;
    CardFolder& operator=(const CardFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Makes the files of files.tsv; false (with `why`) when the filesystem would not keep a time.
bool makeCard(const fs::path& caseDir, const fs::path& card, std::string& why) {
    std::istringstream rows(testsupport::readFile(caseDir / "files.tsv"));
    for (std::string row; std::getline(rows, row);) {
        std::istringstream fields(row);
        std::string name, size, seconds, nanoseconds;
        std::getline(fields, name, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, seconds, '\t');
        std::getline(fields, nanoseconds, '\t');
        const fs::path file = card / unescaped(name);
        fs::create_directories(file.parent_path());
        testsupport::writeFile(file, std::string(std::stoul(size), 'x'));
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(std::stoll(seconds)), std::stol(nanoseconds)}};
        struct stat st {};
        if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || ::stat(file.c_str(), &st) != 0 ||
            st.st_mtim.tv_sec != times[1].tv_sec || st.st_mtim.tv_nsec != times[1].tv_nsec) {
            why = "this filesystem does not keep the modification time " + seconds + " s";
            return false;
        }
    }
    return true;
}

TEST(PrintedLines, GoldenCases) {
    int ran = 0;
    for (const auto& entry : fs::directory_iterator(casesDir)) {
        const fs::path caseDir = entry.path();
        if (!fs::exists(caseDir / "files.tsv")) continue;
        SCOPED_TRACE(caseDir.filename().string());
        CardFolder card;
        ASSERT_FALSE(card.path().empty());
        std::string why;
        if (!makeCard(caseDir, card.path(), why)) {
            std::cout << "[ SKIPPED  ] " << caseDir.filename().string() << ": " << why << "\n";
            continue;
        }
        FakeExiftool fake;
        fake.set("numeric", testsupport::readFile(caseDir / "numeric.json"),
                 readIfThere(caseDir / "numeric.err").value_or(""));
        fake.set("printed", testsupport::readFile(caseDir / "printed.json"));
        std::vector<std::string> arguments{"scan", "."};
        if (const auto words = readIfThere(caseDir / "arguments")) {
            arguments.clear();
            std::istringstream in(*words);
            for (std::string word; std::getline(in, word);) arguments.push_back(word);
        }

        const auto plain = runExtractor(arguments, fake.program(), card.path().string(), {{"LC_ALL", std::nullopt}});
        ASSERT_EQ(plain.exitStatus, 0) << plain.standardError;
        if (std::getenv("KIVO_LINES_WRITE"))
            testsupport::writeFile(caseDir / "expected.jsonl", maskedTimes(plain.standardOutput));
        EXPECT_EQ(maskedTimes(plain.standardOutput), testsupport::readFile(caseDir / "expected.jsonl"));
        // The process locale changes nothing: no decimal comma, no other escaping.
        const auto romanian =
            runExtractor(arguments, fake.program(), card.path().string(), {{"LC_ALL", "ro_RO.UTF-8"}});
        EXPECT_EQ(maskedTimes(romanian.standardOutput), maskedTimes(plain.standardOutput));
        ++ran;
    }
    EXPECT_GE(ran, 3);
}

TEST(PrintedLines, NumbersThatAreNotFiniteAreNull) {
    // exiftool's JSON cannot hold them, but a clip's raw values can, and are printed all the same.
    model::Clip clip;
    clip.path = "./nan.mov";
    clip.dir = ".";
    clip.name = "nan.mov";
    clip.ext = "mov";
    clip.ok = true;
    clip.readers = {"exiftool"};
    clip.tags = {{"Test", "NaN", std::numeric_limits<double>::quiet_NaN(), "nan"},
                 {"Test", "Infinite", -std::numeric_limits<double>::infinity(), std::nullopt},
                 {"Test", "Whole", 4.0, "4"},
                 {"Test", "Shortest", 0.1 + 0.2, std::nullopt}};
    EXPECT_EQ(model::clip_json_text(clip) + "\n", testsupport::readFile(casesDir / "nan-raw/expected.jsonl"));
}

}  // namespace
}  // namespace kivo
