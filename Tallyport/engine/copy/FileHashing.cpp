/*
 * Reads a file's bytes to the end through one reused buffer and gives their hash as text. The
 * calls that take a path choose a model, open the file and pass its descriptor down. The
 * descriptor level then sizes a buffer from the file's length, borrows it from a pool or allocates
 * it, and runs the read loop that feeds the hasher. Cancels and read errors leave as exceptions,
 * so a returned text never stands for a partly read file.
 */
#include "Tallyport/engine/copy/FileHashing.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/core/IncrementalHasher.h"
#include "Tallyport/disk/BoundedChunkQueue.h"
#include "Tallyport/engine/copy/ChunkedHashing.h"
#include "platform/Fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tallyport {

namespace {

// The bytes a whole read of the open `fd` takes.
std::size_t readBufferSize(int fd, std::size_t chunkSize) {
    struct stat status {};
    int looked = 0;
    {
        const platform::DiskCall call;
        looked = ::fstat(fd, &status);
    }
    // For anything but a regular file, or when the look failed, the size says nothing dependable
    // about the bytes to come, so -1 asks for the full chunk.
    const bool sized = looked == 0 && S_ISREG(status.st_mode);
    return wholeReadBufferSize(sized ? static_cast<std::int64_t>(status.st_size) : -1, chunkSize);
}

}  // namespace

// With a chunk of 1048576, a 10-byte file gets 65536 bytes, a 100000-byte file 100001, and a 5 MiB
// file the whole chunk. A chunk below 64 KiB wins over that minimum.
std::size_t wholeReadBufferSize(std::int64_t fileSize, std::size_t chunkSize) {
    const std::size_t chunk = std::max<std::size_t>(chunkSize, 1);
    if (fileSize < 0) return chunk;
    constexpr std::uint64_t smallest = 64 * 1024;
    // The size is made unsigned before 1 is added, so the largest signed size cannot overflow.
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk, std::max<std::uint64_t>(static_cast<std::uint64_t>(fileSize) + 1, smallest)));
}

// Hashing starts at the descriptor's current position, and the descriptor stays open for the
// caller.
std::string hashDescriptor(int fd, VerificationModel model, const CancelToken& cancel, std::span<std::uint8_t> buffer,
                           const std::string& readErrorText) {
    // A zero-byte read would look like the end of the file and give the empty input's hash.
    if (buffer.empty()) throw std::invalid_argument("chunk size must be at least one byte");
    IncrementalHasher hasher(model);
    for (;;) {
        if (cancel.isCancelled()) throw OffloadCancelled();
        // Each read is a call of the thread's disk; none begins once that disk was given up.
        if (platform::diskCallsStopped()) throw posixError(ECANCELED, readErrorText);
        const platform::IoResult got = platform::readFull(fd, buffer.data(), buffer.size());
        if (got.error != 0) throw posixError(got.error, readErrorText);
        // Only a count of zero ends the loop: 100000 bytes read into 100001 take one short read,
        // then an empty one.
        if (got.bytes == 0) break;
        hasher.update(buffer.data(), got.bytes);
    }
    return hasher.finalizeHex();
}

std::string hashDescriptor(int fd, VerificationModel model, const CancelToken& cancel, std::size_t chunkSize,
                           const std::string& readErrorText, ChunkPool* buffers) {
    // Refused here because the sizing below would quietly raise zero to one.
    if (chunkSize == 0) throw std::invalid_argument("chunk size must be at least one byte");
    const std::size_t size = readBufferSize(fd, chunkSize);
    if (buffers) {
        // The lease is a named local so that the buffer stays lent until hashing returns or
        // throws.
        const ChunkPool::Lease lease = buffers->lend(size, &cancel);
        return hashDescriptor(fd, model, cancel, lease.bytes(), readErrorText);
    }
    // Left uninitialised, since the hasher is given only the bytes a read filled in.
    const auto own = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    return hashDescriptor(fd, model, cancel, std::span<std::uint8_t>(own.get(), size), readErrorText);
}

namespace {

std::string hashFile(const std::string& path, VerificationModel model, const CancelToken& cancel,
                     std::size_t chunkSize) {
    platform::UniqueFd fd(platform::openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Error(Error::tallyportDomain, 2, "Nu pot citi " + path);
    return hashDescriptor(fd.get(), model, cancel, chunkSize, "Nu pot citi " + path);
}

VerificationModel modelOf(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::md5: return VerificationModel::md5;
        case DigestAlgorithm::sha1: return VerificationModel::sha1;
        case DigestAlgorithm::sha256: return VerificationModel::sha256;
        case DigestAlgorithm::sha512: return VerificationModel::sha512;
    }
    // Reached only by a value outside the four enumerators.
    return VerificationModel::sha256;
}

}  // namespace

std::string xxhash64OfFile(const std::string& path, const CancelToken& cancel, std::size_t chunkSize) {
    return hashFile(path, VerificationModel::xxhash64, cancel, chunkSize);
}

std::string genericHash(const std::string& path, DigestAlgorithm algorithm, const CancelToken& cancel,
                        std::size_t chunkSize) {
    return hashFile(path, modelOf(algorithm), cancel, chunkSize);
}

std::string fileHash(const std::string& path, VerificationModel model, const CancelToken& cancel,
                     std::size_t chunkSize) {
    switch (model) {
        case VerificationModel::xxhash64: return xxhash64OfFile(path, cancel, chunkSize);
        case VerificationModel::md5: return genericHash(path, DigestAlgorithm::md5, cancel, chunkSize);
        case VerificationModel::sha1: return genericHash(path, DigestAlgorithm::sha1, cancel, chunkSize);
        case VerificationModel::sha256: return genericHash(path, DigestAlgorithm::sha256, cancel, chunkSize);
        case VerificationModel::sha512: return genericHash(path, DigestAlgorithm::sha512, cancel, chunkSize);
        case VerificationModel::sizeOnly: return "";
    }
    // A model without a case gives the same empty text as size only.
    return "";
}

}  // namespace tallyport
