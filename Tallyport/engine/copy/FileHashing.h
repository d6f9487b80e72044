#pragma once

#include "Tallyport/core/Tokens.h"
#include "Tallyport/core/VerificationModel.h"

#include <cstddef>
#include <string>

namespace tallyport {

enum class DigestAlgorithm { md5, sha1, sha256, sha512 };

// Whole-file hash texts, read in chunks of `chunkSize` bytes; the cancel token is looked at
// before the first read and between reads. A file that does not open throws Error
// ("Tallyport", 2, "Nu pot citi " + path); a read error throws the posix error; a cancel
// throws OffloadCancelled.
std::string xxhash64OfFile(const std::string& path, const CancelToken& cancel, std::size_t chunkSize);
std::string genericHash(const std::string& path, DigestAlgorithm algorithm, const CancelToken& cancel,
                        std::size_t chunkSize);
// The model's whole-file hash text; "" for size only, without opening the file.
std::string fileHash(const std::string& path, VerificationModel model, const CancelToken& cancel,
                     std::size_t chunkSize);

}  // namespace tallyport
