#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Ed25519 (RFC 8032) over raw keys, through OpenSSL. Pure; any thread.
namespace kivo::ed25519 {

inline constexpr std::size_t keyBytes = 32;
inline constexpr std::size_t signatureBytes = 64;

enum class Check { valid, invalid, unusableKey };

// Whether `signature` signs `message` under a raw 32-byte public key. OpenSSL takes any 32 bytes
// as a key, so only a wrong length is `unusableKey`; bytes that are not a curve point are
// `invalid` at the check.
Check verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// The 64-byte signature of `message` under a raw 32-byte private key, or none.
std::optional<std::string> sign(std::string_view privateKey, std::string_view message);

}  // namespace kivo::ed25519
