#pragma once

// The box structure of QuickTime and MP4 files, shared by the extractor's own readers. The bytes
// come from cards that may be damaged or made to do harm: every size is checked against what
// holds it before it is used, and nothing is allocated from a size the file merely claims.

#include "platform/Fd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kivo::boxes {

using Bytes = std::span<const std::uint8_t>;

// The most of a file read into memory, each inclusive.
constexpr std::uint64_t movie_limit = 268'435'456;
constexpr std::uint64_t meta_limit = 4'194'304;
constexpr std::uint64_t sample_limit = 1'048'576;

// One box of a byte range: its payload is bytes [start, end) of that range.
struct Box {
    std::size_t start = 0;
    char type[4] = {};
    std::size_t end = 0;

    bool is(std::string_view wanted) const;
};

// The boxes of a byte range, one at a time: a walk never builds a list, so a movie of millions of
// tiny boxes costs nothing to pass over. A box that claims more than the range ends the walk.
class Children {
public:
    explicit Children(Bytes bytes) : bytes_(bytes) {}
    std::optional<Box> next();

private:
    Bytes bytes_;
    std::size_t offset_ = 0;
    bool ended_ = false;
};

// The payload of the first box of that type in the range, or nothing.
std::optional<Bytes> find(Bytes bytes, std::string_view type);

std::uint16_t be16(const std::uint8_t* p);
std::uint32_t be32(const std::uint8_t* p);
std::uint64_t be64(const std::uint8_t* p);

// A media file opened for the readers: never blocks (a FIFO put in a file's place), and only a
// regular file counts as opened.
struct OpenFile {
    platform::UniqueFd fd;
    std::uint64_t size = 0;
};
std::optional<OpenFile> open_regular(const char* path);
// The size of an open descriptor when it is a regular file.
std::optional<std::uint64_t> regular_size(int fd);

// Exactly `count` bytes at `offset`, or nothing when they are not all inside the file of size
// `file_size` or cannot be read.
std::optional<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t file_size, std::uint64_t offset,
                                                 std::uint64_t count);

// A top-level box of the file, found by reading headers only.
struct TopBox {
    std::uint64_t offset = 0;
    std::uint64_t header = 0;
    std::uint64_t size = 0;  // header and payload
};
// The first top-level box of that type at or after `from`, or nothing.
std::optional<TopBox> find_top(int fd, std::uint64_t file_size, std::string_view type, std::uint64_t from = 0);

// The payload of the first top-level "moov", or nothing when there is none, when it is larger than
// movie_limit or reaches past the end of the file, or when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_movie(int fd, std::uint64_t file_size);

// The offset of a sample table's first chunk: "stco" when present (unusable then means nothing),
// else "co64".
std::optional<std::uint64_t> first_chunk_offset(Bytes stbl);

// The first sample of the first track whose first sample description has that format. A track
// that does not qualify is passed over; a sample that cannot be read ends the search.
std::optional<std::vector<std::uint8_t>> first_sample(Bytes movie, std::string_view format, int fd,
                                                      std::uint64_t file_size);

}  // namespace kivo::boxes
