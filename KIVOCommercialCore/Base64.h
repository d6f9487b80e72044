#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encodeBase64(std::string_view bytes);

// The bytes of a base64 text, or none unless the text is the one canonical encoding of its
// bytes: length a multiple of four, only the alphabet, one or two "=" and only at the end, no
// white space, and the unused bits of the last character zero. So every accepted text is exactly
// what encodeBase64 writes for the bytes it decodes to. The empty text is the empty bytes.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace kivo
