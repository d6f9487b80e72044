#pragma once

#include <cstddef>
#include <cstdint>

// Fuzz bodies of the release trust core. Each takes any bytes, returns 0, and aborts with a line
// on stderr when a property breaks; the sanitizers catch the rest.
namespace kivo::fuzz {

// Envelope JSON through the verifier; the payload of any envelope read is signed again and must
// verify to exactly those bytes.
int envelope(const std::uint8_t* data, std::size_t size);
// Manifest payload bytes, signed at start-up with a key made then, through the whole decision; an
// accepted manifest must meet every rule of the decision and write back to itself.
int manifest(const std::uint8_t* data, std::size_t size);
// An accepted version, timestamp or base64 text prints back as itself.
int version(const std::uint8_t* data, std::size_t size);
int timestamp(const std::uint8_t* data, std::size_t size);
int base64(const std::uint8_t* data, std::size_t size);
// An accepted relative path has no part that could climb out or name a root.
int safePath(const std::uint8_t* data, std::size_t size);

}  // namespace kivo::fuzz
