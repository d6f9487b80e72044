/*
 * Computes a checksum over data that arrives in pieces, behind one interface for xxHash64, the
 * OpenSSL digests and a model that only counts bytes. The constructor sets up the OpenSSL context
 * where the model needs one, update feeds the chosen algorithm, and finalizeHex returns lowercase
 * hex. With an OpenSSL digest, finalizeHex comes once, after the last update, because it finishes
 * the context.
 */
#include "Tallyport/core/IncrementalHasher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace tallyport {

struct IncrementalHasher::Digest {
    EVP_MD_CTX* ctx = nullptr;
    // Freeing null does nothing, so this also holds when the constructor throws because no context
    // could be allocated.
    ~Digest() { EVP_MD_CTX_free(ctx); }
};

namespace {

// Null means no OpenSSL context: xx_ does the work for xxhash64, and sizeOnly hashes nothing.
const EVP_MD* digestFor(VerificationModel model) {
    switch (model) {
        case VerificationModel::md5: return EVP_md5();
        case VerificationModel::sha1: return EVP_sha1();
        case VerificationModel::sha256: return EVP_sha256();
        case VerificationModel::sha512: return EVP_sha512();
        case VerificationModel::xxhash64:
        case VerificationModel::sizeOnly: return nullptr;
    }
    return nullptr;
}

// OpenSSL only fails here when it is out of memory or its provider is missing; a hash that
// silently skipped bytes would be worse than stopping the copy.
[[noreturn]] void digestFailed(const char* step) {
    throw std::runtime_error(std::string("OpenSSL digest ") + step + " failed");
}

}  // namespace

IncrementalHasher::IncrementalHasher(VerificationModel model) : model_(model), xx_(0) {
    if (const EVP_MD* md = digestFor(model)) {
        digest_ = std::make_unique<Digest>();
        digest_->ctx = EVP_MD_CTX_new();
        if (!digest_->ctx || EVP_DigestInit_ex(digest_->ctx, md, nullptr) != 1) digestFailed("init");
    }
}

// Defaulted here, where Digest is a complete type, because destroying digest_ deletes one.
IncrementalHasher::~IncrementalHasher() = default;
IncrementalHasher::IncrementalHasher(IncrementalHasher&&) noexcept = default;
IncrementalHasher& IncrementalHasher::operator=(IncrementalHasher&&) noexcept = default;

void IncrementalHasher::update(const void* data, std::size_t size) {
    // Counted for every model; for sizeOnly this is all that happens.
    count_ += static_cast<std::int64_t>(size);
    if (size == 0) return;
    if (model_ == VerificationModel::xxhash64) {
        xx_.update(data, size);
    } else if (digest_) {
        if (EVP_DigestUpdate(digest_->ctx, data, size) != 1) digestFailed("update");
    }
}

std::string IncrementalHasher::finalizeHex() {
    if (model_ == VerificationModel::xxhash64) return hex64(xx_.digest());
    if (!digest_) return "";
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest_->ctx, bytes, &length) != 1) digestFailed("final");
    return hexBytes(bytes, length);
}

// Takes effect only if it precedes OpenSSL's first initialisation, which otherwise registers a
// cleanup at exit that would free state a still running hash uses.
void keepDigestsThroughExit() { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

std::string hex64(std::uint64_t value) {
    char text[17];
    // Padded to 16 digits, so 255 gives "00000000000000ff"; the 17th char holds the terminator.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string hexBytes(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xA5 becomes "a5".
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace tallyport
