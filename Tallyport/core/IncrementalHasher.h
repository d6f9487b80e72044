#pragma once

#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/core/XXHash64.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tallyport {

// The running hash of one stream for a verification model. Owned by one user.
class IncrementalHasher {
public:
    explicit IncrementalHasher(VerificationModel model);
    ~IncrementalHasher();
    IncrementalHasher(IncrementalHasher&&) noexcept;
    IncrementalHasher& operator=(IncrementalHasher&&) noexcept;

    void update(const void* data, std::size_t size);
    // The hash text of everything fed ("" for size only). Call once, at the end.
    std::string finalizeHex();
    VerificationModel model() const { return model_; }
    std::int64_t bytesFed() const { return count_; }

private:
    struct Digest;  // the OpenSSL state of the digest models
    VerificationModel model_;
    XXHash64 xx_;
    std::unique_ptr<Digest> digest_;
    std::int64_t count_ = 0;
};

// Keeps OpenSSL's state to the very end of the process instead of letting its exit handler tear
// it down: a thread left behind in a call of a disk given up, or one still ending as the process
// does, may yet hash a copy or a path for the log. Called by each program before any thread.
void keepDigestsThroughExit();

// "%016llx" of a 64-bit value.
std::string hex64(std::uint64_t value);
// Two lower-case hexadecimal digits per byte, in order.
std::string hexBytes(const unsigned char* bytes, std::size_t size);

}  // namespace tallyport
