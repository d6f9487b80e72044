/*
 * Walks the size-prefixed boxes of a QuickTime or MP4 file, on disk to find the movie box and then
 * in memory to reach one track's first sample. find_top reads headers only, read_movie loads the
 * payload, and first_sample descends through it and turns the sample tables into an offset and a
 * size for read_at. The file size from regular_size or open_regular bounds the reads, so callers
 * must pass that figure for the same descriptor. Failures come back as an empty optional, without
 * a reason.
 */
#include "kivo-metadata-core/src/boxes.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace kivo::boxes {

// The type has no terminating zero, so exactly four bytes are compared, after the length test has
// shown that wanted has them.
bool Box::is(std::string_view wanted) const { return wanted.size() == 4 && std::memcmp(type, wanted.data(), 4) == 0; }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened to unsigned 32 bits before its shift; as a plain int, a first byte of
    // 0x80 or more would be shifted into the sign bit. The caller guarantees four readable bytes.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// Returns positions relative to the range and moves past the whole box, so nested boxes are not
// visited. A box of size 24 at offset 8 has its payload at 16 to 32, and the next call starts at
// 32.
std::optional<Box> Children::next() {
    if (ended_) return std::nullopt;
    const std::size_t length = bytes_.size();
    const std::size_t o = offset_;
    // Every comparison is of a size against what is left, never of a sum: a 64-bit size near 2^64
    // would wrap a sum back into range.
    if (length - o < 8) {
        ended_ = true;
        return std::nullopt;
    }
    const std::uint8_t* p = bytes_.data() + o;
    const std::uint32_t size = be32(p);
    std::size_t header = 8;
    // Stays so for a size of 0, which means that the box runs to the end of its range.
    std::size_t end = length;
    if (size == 1) {
        // A size of 1 announces a 64-bit size after the type. When fewer than 16 bytes are left
        // the value becomes 0, which the next test refuses.
        const std::uint64_t large = length - o >= 16 ? be64(p + 8) : 0;
        if (large < 16 || large > length - o) {
            ended_ = true;
            return std::nullopt;
        }
        header = 16;
        end = o + static_cast<std::size_t>(large);
    } else if (size != 0) {
        if (size < 8 || size > length - o) {
            ended_ = true;
            return std::nullopt;
        }
        end = o + size;
    }
    Box box;
    box.start = o + header;
    std::memcpy(box.type, p + 4, 4);
    box.end = end;
    offset_ = end;
    return box;
}

// The result is a view into the given bytes, so they must outlive it.
std::optional<Bytes> find(Bytes bytes, std::string_view type) {
    Children children(bytes);
    while (const auto box = children.next())
        if (box->is(type)) return bytes.subspan(box->start, box->end - box->start);
    return std::nullopt;
}

std::optional<std::uint64_t> regular_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<OpenFile> open_regular(const char* path) {
    // Looked at before opening: opening a device can act on it.
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    OpenFile file;
    file.fd.reset(platform::openRetrying(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.fd) return std::nullopt;
    // The name may have been given to something else between the two looks.
    const auto size = regular_size(file.fd.get());
    if (!size) return std::nullopt;
    file.size = *size;
    return file;
}

std::optional<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t file_size, std::uint64_t offset,
                                                 std::uint64_t count) {
    // The file's size came from fstat, so anything inside it is a valid off_t.
    if (offset > file_size || count > file_size - offset) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    if (count == 0) return bytes;
    const platform::IoResult r = platform::preadFull(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    // A short read, as when the file has shrunk since its size was taken, counts as a failure.
    if (r.error != 0 || r.bytes != bytes.size()) return std::nullopt;
    return bytes;
}

std::optional<TopBox> find_top(int fd, std::uint64_t file_size, std::string_view type, std::uint64_t from) {
    std::uint64_t offset = from;
    while (offset <= file_size && file_size - offset >= 8) {
        std::uint8_t header[16];
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(16, file_size - offset));
        const platform::IoResult r = platform::preadFull(fd, header, wanted, static_cast<off_t>(offset));
        // Eight bytes are enough for a plain header; the 64-bit form asks for all sixteen below.
        if (r.error != 0 || r.bytes < 8) return std::nullopt;
        TopBox box{offset, 8, be32(header)};
        if (box.size == 1) {
            if (r.bytes < 16) return std::nullopt;
            box.size = be64(header + 8);
            box.header = 16;
        } else if (box.size == 0) {
            box.size = file_size - offset;
        }
        // A size below its own header would let the walk stand still, and would wrap the payload
        // subtraction in read_movie.
        if (box.size < box.header) return std::nullopt;
        // A match is returned before its size is compared with the file, so it may reach past the
        // end; read_movie leaves that to read_at.
        if (std::memcmp(header + 4, type.data(), 4) == 0) return box;
        if (box.size > file_size - offset) return std::nullopt;
        offset += box.size;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> read_movie(int fd, std::uint64_t file_size) {
    const auto moov = find_top(fd, file_size, "moov");
    if (!moov) return std::nullopt;
    const std::uint64_t payload = moov->size - moov->header;
    if (payload > movie_limit) return std::nullopt;
    return read_at(fd, file_size, moov->offset + moov->header, payload);
}

std::optional<std::uint64_t> first_chunk_offset(Bytes stbl) {
    if (const auto stco = find(stbl, "stco")) {
        // The payload holds four bytes of version and flags, a four-byte count, then the entries,
        // so the first offset is at byte 8.
        if (stco->size() < 12 || be32(stco->data() + 4) == 0) return std::nullopt;
        return be32(stco->data() + 8);
    }
    if (const auto co64 = find(stbl, "co64")) {
        if (co64->size() < 16 || be32(co64->data() + 4) == 0) return std::nullopt;
        return be64(co64->data() + 8);
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> first_sample(Bytes movie, std::string_view format, int fd,
                                                      std::uint64_t file_size) {
    Children tracks(movie);
    while (const auto box = tracks.next()) {
        if (!box->is("trak")) continue;
        const Bytes trak = movie.subspan(box->start, box->end - box->start);
        const auto mdia = find(trak, "mdia");
        const auto minf = mdia ? find(*mdia, "minf") : std::nullopt;
        const auto stbl = minf ? find(*minf, "stbl") : std::nullopt;
        const auto stsd = stbl ? find(*stbl, "stsd") : std::nullopt;
        // The format follows version and flags, the entry count and the first entry's size, four
        // bytes each, hence byte 12. The caller's format must have at least four characters.
        if (!stsd || stsd->size() < 16 || std::memcmp(stsd->data() + 12, format.data(), 4) != 0) continue;
        const auto offset = first_chunk_offset(*stbl);
        if (!offset) continue;
        const auto stsz = find(*stbl, "stsz");
        if (!stsz || stsz->size() < 12) continue;
        std::uint64_t size = be32(stsz->data() + 4);
        // A nonzero size here is shared by all samples. Zero means that each has its own entry,
        // the first of them at byte 12.
        if (size == 0) {
            if (stsz->size() < 16 || be32(stsz->data() + 8) == 0) continue;
            size = be32(stsz->data() + 12);
        }
        // The limit is applied before read_at allocates anything.
        if (size < 1 || size > sample_limit) continue;
        return read_at(fd, file_size, *offset, size);
    }
    return std::nullopt;
}

}  // namespace kivo::boxes
