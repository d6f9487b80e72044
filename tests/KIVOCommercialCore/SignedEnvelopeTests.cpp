// Signed envelopes: the strict base64 they carry, Ed25519 over raw keys, the key ring and the
// order in which an envelope is judged.
#include "KIVOCommercialCore/Base64.h"
#include "KIVOCommercialCore/Ed25519.h"
#include "KIVOCommercialCore/SignedEnvelope.h"

#include "tests/KIVOCommercialCore/SigningKey.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

using kivo::EnvelopeError;
using kivo::KeyRing;
using kivo::SignedEnvelope;
namespace EnvelopeVerifier = kivo::EnvelopeVerifier;
using Kind = EnvelopeError::Kind;

namespace {

// Takes two digits at a time, so "d75a" gives the bytes 0xd7 and 0x5a. The bound i + 1 keeps
// substr on whole pairs: an odd last digit is dropped without an error. std::stoi throws when a
// pair does not start with a hex digit.
std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

// Decoding must be one to one: a byte string has a single accepted text. A lenient decoder would
// take several texts for the same bytes, and an envelope could then be altered without its decoded
// content changing.
TEST(Base64, OnlyTheCanonicalTextOfSomeBytesDecodes) {
    struct Case {
        std::string text;
        // Empty bytes and no value are different outcomes: the empty text decodes to zero bytes,
        // while nullopt means the text was refused.
        std::optional<std::string> bytes;
    };
    // The pad-bit rows, worked through: "g" is 32 (100000) and "h" is 33 (100001). After "Z"
    // (011001) both complete the byte 01100110, "f", and leave four bits over, 0000 for "Zg==" and
    // 0001 for "Zh==". A decoder that dropped those bits unchecked would accept both.
    const Case cases[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"Zm9vYg==", std::string("foob")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"AAAA", std::string(3, '\0')},
        {"Zg", std::nullopt},          // padding missing
        {"Zg=", std::nullopt},
        {"Zm9", std::nullopt},
        {"Zg===", std::nullopt},
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zg==Zm9v", std::nullopt},    // "=" inside
        {"Zm=v", std::nullopt},
        {"-_-_", std::nullopt},        // the URL alphabet
        {"Zm9v\nYg==", std::nullopt},  // a line feed
        {"Zm9vYg==\n", std::nullopt},
        {" Zm9v", std::nullopt},
        {"Zm9 v", std::nullopt},
        {"Zh==", std::nullopt},        // non-zero pad bits: the same byte as "Zg=="
        {"Zm9=", std::nullopt},        // the same bytes as "Zm8="
        {std::string("Zm9v\0\0\0\0", 8), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        const auto decoded = kivo::decodeBase64(c.text);
        EXPECT_EQ(decoded, c.bytes);
        // Encoding an accepted text's bytes must give the text back, which ties the encoder to the
        // same canonical form.
        if (decoded) {
            EXPECT_EQ(kivo::encodeBase64(*decoded), c.text);
        }
    }
}

// RFC 8032, section 7.1, test 1: an independent check that raw keys and signatures are read the
// way the rest of the world writes them.
TEST(Ed25519, RfcTestVectorOneVerifiesAndSignsAlike) {
    // The hex gives a 32-byte secret, a 32-byte public key and a 64-byte signature; the message of
    // this vector is empty.
    const std::string secret = fromHex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    const std::string publicKey = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string signature = fromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_EQ(kivo::ed25519::verify(publicKey, "", signature), kivo::ed25519::Check::valid);
    // Ed25519 signing is deterministic, with no random input, so the signature can be compared
    // byte for byte instead of just being verified.
    EXPECT_EQ(kivo::ed25519::sign(secret, ""), signature);

    // One flipped bit, another message and a signature cut to 63 bytes all give invalid. A 31-byte
    // public key gives unusableKey instead, so a caller can tell a bad key from a bad signature.
    // Signing with a 31-byte secret yields no signature.
    std::string flipped = signature;
    flipped[10] ^= 0x01;
    EXPECT_EQ(kivo::ed25519::verify(publicKey, "", flipped), kivo::ed25519::Check::invalid);
    EXPECT_EQ(kivo::ed25519::verify(publicKey, "x", signature), kivo::ed25519::Check::invalid);
    EXPECT_EQ(kivo::ed25519::verify(publicKey, "", signature.substr(0, 63)), kivo::ed25519::Check::invalid);
    EXPECT_EQ(kivo::ed25519::verify(publicKey.substr(0, 31), "", signature), kivo::ed25519::Check::unusableKey);
    EXPECT_FALSE(kivo::ed25519::sign(secret.substr(0, 31), ""));
}

// A bad entry is left out without spoiling the rest of the ring. Each bad row misses in one way: a
// byte too few, a byte too many, text that is not base64, a good key followed by a line feed, and
// no key at all.
TEST(KeyRing, KeepsOnlyEntriesOfExactly32CanonicalBytes) {
    const auto key = testsupport::SigningKey::generate();
    const KeyRing ring({{"good", kivo::encodeBase64(key.publicKey)},
                        {"short", kivo::encodeBase64(std::string(31, 'k'))},
                        {"long", kivo::encodeBase64(std::string(33, 'k'))},
                        {"not-base64", "this is not base64!"},
                        {"with-line-feed", kivo::encodeBase64(key.publicKey) + "\n"},
                        {"empty", ""}});
    ASSERT_EQ(ring.keys.size(), 1u);
    // The ring stores the decoded raw bytes, not the base64 text it was given.
    EXPECT_EQ(ring.keys.at("good"), key.publicKey);
    EXPECT_TRUE(KeyRing(std::map<std::string, std::string>{}).keys.empty());
}

// GoogleTest builds a new fixture for each test, so both key pairs are fresh every time and no
// test can rely on a signature made in another.
class EnvelopeTest : public ::testing::Test {
protected:
    const std::string context = "release-manifest";
    const std::string payload = "{\"schema\":\"kivo.release-manifest/1\"}";
    testsupport::SigningKey key = testsupport::SigningKey::generate();
    // Not in the ring. One refusal case files its public half under "release-1" to show that a
    // matching id is not enough.
    testsupport::SigningKey otherKey = testsupport::SigningKey::generate();
    // Has to stay below key: members are initialised in declaration order, and this one reads
    // key.publicKey.
    KeyRing ring = KeyRing({{"release-1", kivo::encodeBase64(key.publicKey)}});

    // The id is just a label written into the envelope; the signature is made with key whatever id
    // is passed. The result is dereferenced unchecked, so callers pass input that is expected to
    // sign.
    SignedEnvelope signedEnvelope(std::string_view bytes, std::string_view underContext, const std::string& keyID = "release-1") {
        return *SignedEnvelope::sign(bytes, underContext, keyID, key.privateKey);
    }
    // Turns a result around for the tests: the error when verification refused, nullopt when it
    // succeeded. ASSERT_TRUE on the returned value therefore means "was refused".
    static std::optional<EnvelopeError> refusal(const kivo::Result<std::string, EnvelopeError>& result) {
        if (result) return std::nullopt;
        return result.error();
    }
};

TEST_F(EnvelopeTest, ASignedEnvelopeVerifiesToExactlyTheSignedBytes) {
    // The three payloads are JSON, nothing, and bytes with a NUL, 0xff and a line feed. The last
    // could not stand in JSON as they are; base64 carries them through. Its length, 10, is given
    // because a plain literal would end at its first byte.
    for (const std::string& bytes : {payload, std::string(), std::string("\0\xff\n binary", 10)}) {
        const auto envelope = signedEnvelope(bytes, context);
        EXPECT_EQ(envelope.format, "kivo.signed/1");
        EXPECT_EQ(envelope.context, context);
        EXPECT_EQ(envelope.keyID, "release-1");
        // Verified once as a value and once from its JSON text: both overloads have to return the
        // same bytes, so writing and reading the envelope loses nothing.
        const auto fromValue = EnvelopeVerifier::verify(envelope, context, ring);
        ASSERT_TRUE(fromValue) << fromValue.error().code();
        EXPECT_EQ(fromValue.value(), bytes);
        const auto fromJSON = EnvelopeVerifier::verify(envelope.toJSON(), context, ring);
        ASSERT_TRUE(fromJSON);
        EXPECT_EQ(fromJSON.value(), bytes);
        EXPECT_EQ(SignedEnvelope::fromJSON(envelope.toJSON()), envelope);
    }
    // The signed bytes bind the format and context in front of the raw payload.
    EXPECT_EQ(SignedEnvelope::message("ctx", std::string("a\0b", 3)), std::string("kivo.signed/1\nctx\na\0b", 21));
}

// The table fixes precedence as well as codes. With a wrong context and an unknown key together,
// the context is reported. A refusal carries the envelope's own offending text: its format, its
// context rather than the expected one, or its key id.
TEST_F(EnvelopeTest, EachRefusalHasItsCodeAndCarriedText) {
    const SignedEnvelope good = signedEnvelope(payload, context);
    // Hands each row its own changed copy of the good envelope, so changes do not add up from one
    // row to the next.
    const auto with = [&](auto change) {
        SignedEnvelope envelope = good;
        change(envelope);
        return envelope;
    };
    const std::string goodSignature = *kivo::decodeBase64(good.signature);
    std::string flippedPayload = payload;
    // Index 3 is the "c" of "schema", and 0x20 is the ASCII case bit, so it becomes "C". Length
    // and JSON syntax stay intact, and once encoded again the payload is canonical base64, so the
    // row reaches the signature check instead of ending as malformed.
    flippedPayload[3] ^= 0x20;
    std::string flippedSignature = goodSignature;
    flippedSignature[0] ^= 0x01;
    // Supplies a genuine signature by the right key, made over "licence". The relabelled row puts
    // it under "release-manifest"; as the signed message includes the context, it must fail there.
    const SignedEnvelope otherContext = signedEnvelope(payload, "licence");

    struct Case {
        const char* name;
        SignedEnvelope envelope;
        std::string expectedContext;
        KeyRing keyRing;
        EnvelopeError expected;
        const char* code;
    };
    // For the length rows: 64 signature bytes encode to 88 characters ending in "==". Encoding 63
    // or 65 bytes gives clean base64 of the wrong size, while pop_back leaves 87 characters, which
    // is no base64 at all. Both kinds count as malformed, not as a bad signature.
    const Case cases[] = {
        {"later format", with([](auto& e) { e.format = "kivo.signed/2"; }), context, ring,
         {Kind::unsupportedFormat, "kivo.signed/2"}, "unsupported_format"},
        {"format in capitals", with([](auto& e) { e.format = "KIVO.signed/1"; }), context, ring,
         {Kind::unsupportedFormat, "KIVO.signed/1"}, "unsupported_format"},
        {"another expected context", good, "licence", ring, {Kind::wrongContext, "release-manifest"}, "wrong_context"},
        {"wrong context with an unknown key", with([](auto& e) { e.keyID = "stranger"; }), "licence", ring,
         {Kind::wrongContext, "release-manifest"}, "wrong_context"},
        {"unknown key", with([](auto& e) { e.keyID = "release-2"; }), context, ring, {Kind::unknownKey, "release-2"}, "unknown_key"},
        {"empty ring", good, context, KeyRing(), {Kind::unknownKey, "release-1"}, "unknown_key"},
        {"payload with a space", with([](auto& e) { e.payload.insert(4, " "); }), context, ring, {Kind::malformed, ""}, "malformed"},
        {"payload with a line break", with([](auto& e) { e.payload.insert(4, "\n"); }), context, ring, {Kind::malformed, ""},
         "malformed"},
        // A damaged payload is told before any signature work, even with a signature as damaged.
        {"damaged payload and signature", with([](auto& e) { e.payload += "!"; e.signature = "AAAA"; }), context, ring,
         {Kind::malformed, ""}, "malformed"},
        {"63-byte signature", with([&](auto& e) { e.signature = kivo::encodeBase64(goodSignature.substr(0, 63)); }), context, ring,
         {Kind::malformed, ""}, "malformed"},
        {"65-byte signature", with([&](auto& e) { e.signature = kivo::encodeBase64(goodSignature + "x"); }), context, ring,
         {Kind::malformed, ""}, "malformed"},
        {"signature not base64", with([](auto& e) { e.signature.pop_back(); }), context, ring, {Kind::malformed, ""}, "malformed"},
        {"flipped signature byte", with([&](auto& e) { e.signature = kivo::encodeBase64(flippedSignature); }), context, ring,
         {Kind::badSignature, ""}, "bad_signature"},
        {"flipped payload byte", with([&](auto& e) { e.payload = kivo::encodeBase64(flippedPayload); }), context, ring,
         {Kind::badSignature, ""}, "bad_signature"},
        {"signed under another context, relabelled", with([&](auto& e) { e.signature = otherContext.signature; }), context, ring,
         {Kind::badSignature, ""}, "bad_signature"},
        {"another key under the same name", good, context, KeyRing({{"release-1", kivo::encodeBase64(otherKey.publicKey)}}),
         {Kind::badSignature, ""}, "bad_signature"},
        // OpenSSL takes any 32 bytes as a key; one that is no curve point fails at the check.
        {"key that is no point", good, context, KeyRing({{"release-1", kivo::encodeBase64(std::string(32, '\xff'))}}),
         {Kind::badSignature, ""}, "bad_signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = refusal(EnvelopeVerifier::verify(c.envelope, c.expectedContext, c.keyRing));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected);
        // The code is compared as literal text apart from the kind, so renaming a code fails here
        // even if the enum is unchanged.
        EXPECT_EQ(error->code(), c.code);
    }
}

// Five broken documents, then three variants for each of the five fields: absent, a number, null.
// Neither a number nor null may be converted to text.
TEST_F(EnvelopeTest, JsonThatDoesNotHoldTheFiveTextsIsMalformed) {
    const nlohmann::json good = nlohmann::json::parse(signedEnvelope(payload, context).toJSON());
    std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "kivo.signed/1"},
        {"an array", "[]"},
        {"a text", "\"x\""},
        {"empty", ""},
        {"cut short", good.dump().substr(0, good.dump().size() - 1)},
    };
    for (const char* field : {"format", "context", "key_id", "payload", "signature"}) {
        nlohmann::json missing = good;
        missing.erase(field);
        cases.emplace_back(std::string("without ") + field, missing.dump());
        nlohmann::json number = good;
        number[field] = 7;
        cases.emplace_back(std::string("number as ") + field, number.dump());
        nlohmann::json null = good;
        null[field] = nullptr;
        cases.emplace_back(std::string("null as ") + field, null.dump());
    }
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        const auto error = refusal(EnvelopeVerifier::verify(std::string_view(json), context, ring));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), "malformed");
    }

    // Members the reader does not know are ignored, whatever their type, and the envelope still
    // verifies.
    nlohmann::json extra = good;
    extra["comment"] = "ignored";
    extra["version"] = 2;
    // The view points into a temporary string that lives until the end of this statement. That is
    // enough, because verify returns its bytes in a std::string of its own.
    const auto verified = EnvelopeVerifier::verify(std::string_view(extra.dump()), context, ring);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified.value(), payload);
}

TEST_F(EnvelopeTest, AKeyWrittenTwiceMakesTheEnvelopeMalformed) {
    // A first pair that no one signed, then a properly signed pair: a reader that keeps the last
    // of each key would verify it, one that keeps the first would see another document.
    const SignedEnvelope good = signedEnvelope(payload, context);
    // The text is put together by hand because a nlohmann::json object keeps one value per key and
    // could not write a repeated one. These three members are shared; the rows add context and
    // payload. Base64 has no character that needs escaping in JSON.
    const std::string fields = "\"format\":\"kivo.signed/1\",\"key_id\":\"release-1\",\"signature\":\"" + good.signature + "\"";
    const std::string pairs[] = {
        "{" + fields + ",\"context\":\"other\",\"payload\":\"" + kivo::encodeBase64("{}") + "\",\"context\":\"" +
            context + "\",\"payload\":\"" + good.payload + "\"}",
        // The same value twice is no less ambiguous to the next reader.
        "{" + fields + ",\"context\":\"" + context + "\",\"context\":\"" + context + "\",\"payload\":\"" + good.payload +
            "\"}",
        // An ignored member of an ignored object repeated is still a repeated key.
        "{" + fields + ",\"context\":\"" + context + "\",\"payload\":\"" + good.payload +
            "\",\"extra\":{\"a\":1,\"a\":2}}",
    };
    for (const auto& json : pairs) {
        SCOPED_TRACE(json);
        // The repeat has to be caught while reading, by fromJSON itself, and not just through a
        // later check in verify.
        EXPECT_FALSE(SignedEnvelope::fromJSON(json));
        const auto error = refusal(EnvelopeVerifier::verify(std::string_view(json), context, ring));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), "malformed");
    }
    // The same members once each verify.
    const std::string once = "{" + fields + ",\"context\":\"" + context + "\",\"payload\":\"" + good.payload + "\"}";
    // The control for the rows above: the same hand-built text without a repeat verifies, so their
    // refusals come from the repeated key and not from a slip in the quoting.
    EXPECT_TRUE(EnvelopeVerifier::verify(std::string_view(once), context, ring));
}

}  // namespace
