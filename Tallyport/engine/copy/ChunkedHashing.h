#pragma once

#include "Tallyport/core/Tokens.h"
#include "Tallyport/core/VerificationModel.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tallyport {

class ChunkPool;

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
