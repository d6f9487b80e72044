#pragma once

#include "Tallyport/core/Tokens.h"
#include "Tallyport/core/VerificationModel.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tallyport {

class ChunkPool;

// The buffer a whole read of a file of `fileSize` bytes (negative: not known) takes, read
// `chunkSize` bytes at a time: a chunk, or for a file shorter than one a buffer of its size and one
// byte more, never under 64 KiB. Most files of a card are small, and a chunk-sized buffer each
// (megabytes on fresh pages) costs more than reading them; the extra byte lets the read that takes
// the file also see its end, and a file that grows meanwhile is still read whole, in more reads.
std::size_t wholeReadBufferSize(std::int64_t fileSize, std::size_t chunkSize);

// Hashes an open descriptor to its end, `chunkSize` bytes per read, looking at the cancel token
// before every read. A read error throws posixError(errno, readErrorText); a cancel throws
// OffloadCancelled; a chunk size of 0 throws std::invalid_argument. The caller owns `fd`.
// A file smaller than a chunk is read into a buffer of its size (and one byte more, so that the
// read that takes it also sees its end); with `buffers` the buffer is lent by that pool, within its
// limit, else it is the call's own.
std::string hashDescriptor(int fd, VerificationModel model, const CancelToken& cancel, std::size_t chunkSize,
                           const std::string& readErrorText, ChunkPool* buffers = nullptr);
// The same into `buffer`, whole reads of its size.
std::string hashDescriptor(int fd, VerificationModel model, const CancelToken& cancel, std::span<std::uint8_t> buffer,
                           const std::string& readErrorText);

}  // namespace tallyport
