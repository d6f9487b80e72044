#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyport {

// How copies are verified. Stored and logged by its raw value; the size-only model is "marime".
enum class VerificationModel { xxhash64, md5, sha1, sha256, sha512, sizeOnly };

std::string_view rawValue(VerificationModel model);
std::optional<VerificationModel> verificationModelFromRaw(std::string_view raw);
// The fixed length of the model's hash text: 16, 32, 40, 64, 128, or 0 for size only.
std::size_t hashTextLength(VerificationModel model);
// True when `text` has the model's length and only lower-case hexadecimal digits.
bool isWellFormedHashText(VerificationModel model, std::string_view text);

}  // namespace tallyport
