#pragma once

#include "Tallyport/core/Tokens.h"
#include "Tallyport/core/VerificationModel.h"

#include <cstddef>
#include <string>

namespace tallyport {

// Hashes an open descriptor to its end, `chunkSize` bytes per read, looking at the cancel token
// before every read. A read error throws posixError(errno, readErrorText); a cancel throws
// OffloadCancelled; a chunk size of 0 throws std::invalid_argument. The caller owns `fd`.
std::string hashDescriptor(int fd, VerificationModel model, const CancelToken& cancel, std::size_t chunkSize,
                           const std::string& readErrorText);

}  // namespace tallyport
