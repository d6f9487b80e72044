#pragma once
// The lines appended to a file since a mark, for a test that reads a file the whole test process
// shares (the structured log, the diagnostic log): the lines before the mark are the tests'
// before it, or this test's own in an earlier repetition. Flush the writer before the mark and
// before reading.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

class AppendedLines {
public:
    explicit AppendedLines(std::filesystem::path file) : file_(std::move(file)), start_(sizeOf(file_)) {}

    // A file shorter than at the mark was replaced since (a log rotated): all of it is new.
    std::vector<std::string> lines() const {
        std::ifstream in(file_, std::ios::binary);
        if (sizeOf(file_) >= start_) in.seekg(static_cast<std::streamoff>(start_));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    static std::uintmax_t sizeOf(const std::filesystem::path& file) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        return ec ? 0 : size;
    }

    std::filesystem::path file_;
    std::uintmax_t start_;
};

}  // namespace testsupport
