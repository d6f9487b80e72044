#pragma once

#include <cstddef>
#include <cstdint>

namespace tallyport {

// The streaming state of XXH64 (64-bit xxHash). Owned by one user.
class XXHash64 {
public:
    explicit XXHash64(std::uint64_t seed = 0);
    void update(const void* data, std::size_t size);
    // The XXH64 of every byte fed so far; the state is not changed.
    std::uint64_t digest() const;

private:
    std::uint64_t seed_;
    std::uint64_t v1_, v2_, v3_, v4_;
    std::uint64_t total_ = 0;
    unsigned char buf_[32];
    std::size_t bufLen_ = 0;
};

}  // namespace tallyport
