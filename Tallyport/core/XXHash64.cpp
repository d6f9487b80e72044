/*
 * Computes XXH64 over data that arrives in pieces of any size. update feeds whole 32-byte stripes
 * to four lanes and parks the remainder in buf_, which holds fewer than 32 bytes between calls.
 * digest folds the lanes, the total length and the parked bytes into a local value, so updates may
 * go on after it.
 */
#include "Tallyport/core/XXHash64.h"

#include <bit>
#include <cstring>

namespace tallyport {

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

// Lanes are little-endian whatever the host; memcpy lets the compiler emit one unaligned load.
inline std::uint64_t read64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline std::uint32_t read32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// The arithmetic wraps modulo 2^64, which unsigned types guarantee and the algorithm relies on.
inline std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
    acc += input * kPrime2;
    acc = std::rotl(acc, 31);
    return acc * kPrime1;
}

inline std::uint64_t mergeRound(std::uint64_t acc, std::uint64_t lane) {
    acc ^= round(0, lane);
    return acc * kPrime1 + kPrime4;
}

// Consumes every whole 32-byte stripe of [p, p + size) straight from the caller's bytes and
// returns how many bytes it used. The lanes live in locals so they stay in registers.
inline std::size_t consumeStripes(std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3, std::uint64_t& v4,
                                  const unsigned char* p, std::size_t size) {
    const unsigned char* const start = p;
    // Rounds down to a multiple of 32: a size of 100 puts the limit 96 bytes on, and the last 4
    // are left to the caller.
    const unsigned char* const limit = p + (size & ~std::size_t{31});
    std::uint64_t a = v1, b = v2, c = v3, d = v4;
    while (p < limit) {
        a = round(a, read64(p));
        b = round(b, read64(p + 8));
        c = round(c, read64(p + 16));
        d = round(d, read64(p + 24));
        p += 32;
    }
    v1 = a, v2 = b, v3 = c, v4 = d;
    return static_cast<std::size_t>(p - start);
}

}  // namespace

XXHash64::XXHash64(std::uint64_t seed)
    : seed_(seed), v1_(seed + kPrime1 + kPrime2), v2_(seed + kPrime2), v3_(seed), v4_(seed - kPrime1) {}

void XXHash64::update(const void* data, std::size_t size) {
    // Nothing is read for size 0, so data may be null then.
    if (size == 0) return;
    auto p = static_cast<const unsigned char*>(data);
    total_ += size;

    if (bufLen_ + size < 32) {
        std::memcpy(buf_ + bufLen_, p, size);
        bufLen_ += size;
        return;
    }
    // The parked stripe is completed first, as stripes must be taken in input order. With 20 bytes
    // parked and 50 new ones, 12 fill the buffer, the next 32 go straight from the input and the
    // last 6 are parked.
    if (bufLen_ > 0) {
        const std::size_t fill = 32 - bufLen_;
        std::memcpy(buf_ + bufLen_, p, fill);
        consumeStripes(v1_, v2_, v3_, v4_, buf_, 32);
        p += fill;
        size -= fill;
        bufLen_ = 0;
    }
    const std::size_t used = consumeStripes(v1_, v2_, v3_, v4_, p, size);
    p += used;
    size -= used;
    if (size > 0) {
        std::memcpy(buf_, p, size);
        bufLen_ = size;
    }
}

std::uint64_t XXHash64::digest() const {
    std::uint64_t h;
    // Below 32 bytes no stripe was consumed, so the lanes hold only their starting values and the
    // seed is used instead.
    if (total_ >= 32) {
        h = std::rotl(v1_, 1) + std::rotl(v2_, 7) + std::rotl(v3_, 12) + std::rotl(v4_, 18);
        h = mergeRound(h, v1_);
        h = mergeRound(h, v2_);
        h = mergeRound(h, v3_);
        h = mergeRound(h, v4_);
    } else {
        h = seed_ + kPrime5;
    }
    h += total_;

    const unsigned char* p = buf_;
    std::size_t left = bufLen_;
    // The tail is at most 31 bytes: 15 left are taken as one 8, one 4 and three single bytes.
    while (left >= 8) {
        h ^= round(0, read64(p));
        h = std::rotl(h, 27) * kPrime1 + kPrime4;
        p += 8;
        left -= 8;
    }
    if (left >= 4) {
        h ^= static_cast<std::uint64_t>(read32(p)) * kPrime1;
        h = std::rotl(h, 23) * kPrime2 + kPrime3;
        p += 4;
        left -= 4;
    }
    while (left > 0) {
        h ^= static_cast<std::uint64_t>(*p) * kPrime5;
        h = std::rotl(h, 11) * kPrime1;
        ++p;
        --left;
    }

    // Each shift brings high bits down, as a multiplication carries changes only upwards.
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return h;
}

}  // namespace tallyport
