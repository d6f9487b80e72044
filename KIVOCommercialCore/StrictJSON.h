#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace kivo {

// The JSON value of `text`, or none when the text is not JSON or any object in it, at any depth,
// names a member twice. A signed document must read one way only: with a repeated key, which of
// the two values counts is up to the reader, and a signer and a verifier could see different
// documents in the same bytes.
std::optional<nlohmann::json> parseWithUniqueKeys(std::string_view text);

}  // namespace kivo
