/*
 * Maps each verification model to its stored text and back through one table, and checks a hash
 * text against the length its model demands.
 */
#include "Tallyport/core/VerificationModel.h"

#include <array>
#include <utility>

namespace tallyport {

namespace {

// The views point at string literals, so those handed out stay valid for the whole run.
constexpr std::array<std::pair<VerificationModel, std::string_view>, 6> kRawValues{{
    {VerificationModel::xxhash64, "xxhash64"},
    {VerificationModel::md5, "md5"},
    {VerificationModel::sha1, "sha1"},
    {VerificationModel::sha256, "sha256"},
    {VerificationModel::sha512, "sha512"},
    {VerificationModel::sizeOnly, "marime"},
}};

}  // namespace

std::string_view rawValue(VerificationModel model) {
    for (const auto& [m, raw] : kRawValues)
        if (m == model) return raw;
    return {};
}

// The match is exact and case-sensitive: "md5" gives md5, while "MD5" gives nullopt.
std::optional<VerificationModel> verificationModelFromRaw(std::string_view raw) {
    for (const auto& [m, text] : kRawValues)
        if (text == raw) return m;
    return std::nullopt;
}

std::size_t hashTextLength(VerificationModel model) {
    switch (model) {
        case VerificationModel::xxhash64: return 16;
        case VerificationModel::md5: return 32;
        case VerificationModel::sha1: return 40;
        case VerificationModel::sha256: return 64;
        case VerificationModel::sha512: return 128;
        case VerificationModel::sizeOnly: return 0;
    }
    // Reached only by a value outside the enumerators.
    return 0;
}

// Size only has length 0, so it accepts just the empty text.
bool isWellFormedHashText(VerificationModel model, std::string_view text) {
    if (text.size() != hashTextLength(model)) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace tallyport
