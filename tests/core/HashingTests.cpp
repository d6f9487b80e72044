/*
 * Checks the project's own hashing against libxxhash and OpenSSL, which compute the expected text
 * from the whole input at once. The same bytes go through the incremental classes whole, in fixed
 * steps or in random chunks, and the results must agree however the input was split. A hasher is
 * constructed for one model, fed with updates and then finalized to hex text. The last tests cover
 * the hex helpers, the stored names of the models and the check for well-formed hash text.
 */
#include "Tallyport/core/IncrementalHasher.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/core/XXHash64.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <random>
#include <string>
#include <vector>

using namespace tallyport;

namespace {

const std::vector<VerificationModel> kDigestModels{VerificationModel::md5, VerificationModel::sha1,
                                                   VerificationModel::sha256, VerificationModel::sha512};

// Gives null for xxhash64 and sizeOnly, which have no digest here, so referenceHex must deal with
// both before it calls this.
const EVP_MD* referenceDigest(VerificationModel model) {
    switch (model) {
        case VerificationModel::md5: return EVP_md5();
        case VerificationModel::sha1: return EVP_sha1();
        case VerificationModel::sha256: return EVP_sha256();
        case VerificationModel::sha512: return EVP_sha512();
        default: return nullptr;
    }
}

// The hash text computed by the independent libraries in one shot.
std::string referenceHex(VerificationModel model, const std::string& bytes) {
    if (model == VerificationModel::xxhash64) {
        // Sixteen hex digits and the terminating null. The zero padding in the format keeps the
        // length fixed even when the hash has leading zeros.
        char text[17];
        std::snprintf(text, sizeof text, "%016llx",
                      static_cast<unsigned long long>(XXH64(bytes.data(), bytes.size(), 0)));
        return text;
    }
    if (model == VerificationModel::sizeOnly) return "";
    // Room for the longest digest OpenSSL produces. The real length comes back in `length`, for
    // example 16 bytes for MD5, and only those bytes are turned into text.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, referenceDigest(model), nullptr);
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", out[i]);
        text += pair;
    }
    return text;
}

// Feeds `bytes` in chunks of random sizes (including empty ones), as a copier's reads would come.
std::string hashInRandomChunks(VerificationModel model, const std::string& bytes, unsigned seed,
                               std::size_t maxChunk) {
    // The generator is seeded by the caller, so a failing split can be repeated by running the
    // same seed again.
    std::mt19937 gen(seed);
    // The range includes 0, so empty updates occur between real ones. maxChunk must be above 0, or
    // `at` would never advance and the loop would not end.
    std::uniform_int_distribution<std::size_t> size(0, maxChunk);
    IncrementalHasher hasher(model);
    std::size_t at = 0;
    while (at < bytes.size()) {
        // The last chunk is cut to what remains, so the read stays inside the string and the sizes
        // add up to exactly bytes.size().
        const std::size_t n = std::min(size(gen), bytes.size() - at);
        hasher.update(bytes.data() + at, n);
        at += n;
    }
    EXPECT_EQ(hasher.bytesFed(), static_cast<std::int64_t>(bytes.size()));
    return hasher.finalizeHex();
}

const std::vector<VerificationModel> kAllModels{VerificationModel::xxhash64, VerificationModel::md5,
                                                VerificationModel::sha1,     VerificationModel::sha256,
                                                VerificationModel::sha512,   VerificationModel::sizeOnly};

}  // namespace

TEST(XXHash64, MatchesLibxxhashForEveryLengthAroundTheStripeAndTailBoundaries) {
    // XXH64 takes 32-byte stripes, then finishes the rest in steps of 8, 4 and 1 bytes. Lengths 0
    // to 200 reach every mix of these: 47, for instance, is one stripe, one 8-byte step, one
    // 4-byte step and three single bytes.
    const std::string bytes = testsupport::patternBytes(200, 7);
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        XXHash64 ours;
        ours.update(bytes.data(), length);
        EXPECT_EQ(ours.digest(), XXH64(bytes.data(), length, 0)) << "length " << length;
    }
}

TEST(XXHash64, SeedIsHonoured) {
    const std::string bytes = testsupport::patternBytes(100, 3);
    // The all-ones seed makes the additions to the seed wrap around in 64 bits, which must give
    // the same result as the library.
    for (std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{0x9E3779B185EBCA87ULL}, ~std::uint64_t{0}}) {
        XXHash64 ours(seed);
        ours.update(bytes.data(), bytes.size());
        EXPECT_EQ(ours.digest(), XXH64(bytes.data(), bytes.size(), seed));
    }
}

TEST(XXHash64, DigestLeavesTheStateUnchanged) {
    const std::string bytes = testsupport::patternBytes(1000, 11);
    XXHash64 ours;
    // 37 is not a multiple of the 32-byte stripe, so the number of buffered bytes shifts from step
    // to step: 5 after the first update, 10 after the second. A digest that altered the buffer or
    // the running state would spoil the comparisons after it.
    for (std::size_t at = 0; at < bytes.size(); at += 37) {
        const std::size_t n = std::min<std::size_t>(37, bytes.size() - at);
        ours.update(bytes.data() + at, n);
        EXPECT_EQ(ours.digest(), XXH64(bytes.data(), at + n, 0));
    }
    EXPECT_EQ(ours.digest(), ours.digest());
}

TEST(IncrementalHasher, EmptyInputGivesEachModelsEmptyHashText) {
    EXPECT_EQ(IncrementalHasher(VerificationModel::xxhash64).finalizeHex(), "ef46db3751d8e999");
    EXPECT_EQ(IncrementalHasher(VerificationModel::md5).finalizeHex(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(IncrementalHasher(VerificationModel::sha1).finalizeHex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    for (VerificationModel model : kAllModels) {
        IncrementalHasher hasher(model);
        // An update of length zero must leave the same result as no update at all, which the three
        // lines above check with fixed texts.
        hasher.update("", 0);
        EXPECT_EQ(hasher.bytesFed(), 0);
        EXPECT_EQ(hasher.finalizeHex(), referenceHex(model, "")) << rawValue(model);
    }
}

TEST(IncrementalHasher, AFewBytesMatchTheReferences) {
    // The explicit length 3 keeps the leading null byte, where a plain C string would end at once
    // and be empty.
    for (const std::string& bytes : {std::string("a"), std::string("abc"), std::string("Tallyport\n"),
                                    std::string("\0\xff\x10", 3)}) {
        for (VerificationModel model : kAllModels) {
            IncrementalHasher hasher(model);
            hasher.update(bytes.data(), bytes.size());
            const std::string text = hasher.finalizeHex();
            EXPECT_EQ(text, referenceHex(model, bytes)) << rawValue(model);
            EXPECT_EQ(text.size(), hashTextLength(model));
        }
    }
}

TEST(IncrementalHasher, AFewMebibytesInRandomChunkSplitsMatchTheReferences) {
    // The extra 17 bytes leave an incomplete block at the end for all the hash algorithms, so
    // finalizing has a tail to process after the full blocks.
    const std::string bytes = testsupport::patternBytes(3 * 1024 * 1024 + 17, 5);
    for (VerificationModel model : kAllModels) {
        const std::string expected = referenceHex(model, bytes);
        for (unsigned seed : {1u, 2u, 3u}) {
            // Small chunks cross the stripe buffer constantly; large ones run the direct path.
            EXPECT_EQ(hashInRandomChunks(model, bytes, seed, 100), expected) << rawValue(model);
            EXPECT_EQ(hashInRandomChunks(model, bytes, seed, 1 << 20), expected) << rawValue(model);
        }
    }
}

// This model still counts its input, 4 + 2 = 6 bytes, though its hash text stays empty.
TEST(IncrementalHasher, SizeOnlyCountsBytesAndHasNoText) {
    IncrementalHasher hasher(VerificationModel::sizeOnly);
    hasher.update("abcd", 4);
    hasher.update("ef", 2);
    EXPECT_EQ(hasher.bytesFed(), 6);
    EXPECT_EQ(hasher.finalizeHex(), "");
}

TEST(IncrementalHasher, LeadingZerosAreKept) {
    // Search for inputs whose hash starts with a zero digit; each model must keep it.
    for (VerificationModel model : {VerificationModel::xxhash64, VerificationModel::md5, VerificationModel::sha1,
                                    VerificationModel::sha256, VerificationModel::sha512}) {
        bool found = false;
        // Two leading zero digits turn up about once in 256 inputs, so the search normally ends
        // long before the limit. The loop stops at the first match.
        for (int i = 0; i < 100000 && !found; ++i) {
            const std::string input = "input-" + std::to_string(i);
            const std::string expected = referenceHex(model, input);
            // rfind with position 0 can match only at the start, so this is a prefix test that
            // does not search the rest of the text.
            if (expected.rfind("00", 0) != 0) continue;
            found = true;
            IncrementalHasher hasher(model);
            hasher.update(input.data(), input.size());
            const std::string text = hasher.finalizeHex();
            EXPECT_EQ(text, expected);
            EXPECT_EQ(text.size(), hashTextLength(model));
            EXPECT_TRUE(isWellFormedHashText(model, text));
        }
        // Without this check, a search that found no input would pass without having compared
        // anything.
        EXPECT_TRUE(found) << rawValue(model);
    }
}

TEST(HashText, HexFormsArePaddedLowerCase) {
    EXPECT_EQ(hex64(0), "0000000000000000");
    EXPECT_EQ(hex64(0xABC), "0000000000000abc");
    EXPECT_EQ(hex64(~std::uint64_t{0}), "ffffffffffffffff");
    // Padding applies to each byte on its own. Without it, 00 0f a0 ff would come out as "0fa0ff"
    // and lose two digits.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hexBytes(bytes, 4), "000fa0ff");
    EXPECT_EQ(hexBytes(bytes, 0), "");
}

TEST(VerificationModel, RawValuesRoundTripAndRejectNearMisses) {
    // The raw text of sizeOnly is "marime", not its case name, which is why "sizeOnly" is among
    // the rejected texts below.
    const std::vector<std::pair<VerificationModel, std::string>> table{
        {VerificationModel::xxhash64, "xxhash64"}, {VerificationModel::md5, "md5"},
        {VerificationModel::sha1, "sha1"},         {VerificationModel::sha256, "sha256"},
        {VerificationModel::sha512, "sha512"},     {VerificationModel::sizeOnly, "marime"},
    };
    for (const auto& [model, raw] : table) {
        EXPECT_EQ(rawValue(model), raw);
        EXPECT_EQ(verificationModelFromRaw(raw), model);
    }
    // Matching is exact: letter case, a trailing space and a shortened name all give an empty
    // optional.
    for (const char* bad : {"", "MD5", "sha256 ", "sizeOnly", "xxh64", "Marime"})
        EXPECT_FALSE(verificationModelFromRaw(bad).has_value()) << bad;
}

TEST(VerificationModel, WellFormedHashTextNeedsExactLengthAndLowerHex) {
    // The failing xxhash64 texts each break one rule: upper case, 15 digits instead of 16, and a
    // letter outside a to f. The length depends on the model, so the 16 digits that suit xxhash64
    // are too short for md5, and sizeOnly accepts only the empty text.
    EXPECT_TRUE(isWellFormedHashText(VerificationModel::xxhash64, "0123456789abcdef"));
    EXPECT_FALSE(isWellFormedHashText(VerificationModel::xxhash64, "0123456789ABCDEF"));
    EXPECT_FALSE(isWellFormedHashText(VerificationModel::xxhash64, "0123456789abcde"));
    EXPECT_FALSE(isWellFormedHashText(VerificationModel::xxhash64, "0123456789abcdeg"));
    EXPECT_FALSE(isWellFormedHashText(VerificationModel::md5, "0123456789abcdef"));
    EXPECT_TRUE(isWellFormedHashText(VerificationModel::sha512, std::string(128, 'f')));
    EXPECT_TRUE(isWellFormedHashText(VerificationModel::sizeOnly, ""));
    EXPECT_FALSE(isWellFormedHashText(VerificationModel::sizeOnly, "00"));
}
