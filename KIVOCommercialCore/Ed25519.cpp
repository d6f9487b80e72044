/*
 * Signs messages and checks signatures with raw Ed25519 keys by way of OpenSSL's EVP interface.
 * Both functions follow the same path: check the key length, wrap the raw bytes in an EVP_PKEY,
 * set up a digest context without a digest, then process the message in a single call. Keys and
 * contexts sit in owning pointers, so early returns release them. Refusals that follow an OpenSSL
 * call pass through one helper that empties the thread's error queue.
 */
#include "KIVOCommercialCore/Ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace kivo::ed25519 {

namespace {

struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// A refusal is told by the value returned; OpenSSL's queued reasons would only confuse the next
// caller on this thread that reads the queue.
template <typename T>
T clearingErrors(T result) {
    ERR_clear_error();
    return result;
}

}  // namespace

// The key is judged before the signature, so when both are bad the answer is unusableKey.
Check verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != keyBytes) return Check::unusableKey;
    const PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), publicKey.size()));
    if (!key) return clearingErrors(Check::unusableKey);
    if (signature.size() != signatureBytes) return Check::invalid;
    const MdCtx verifier(EVP_MD_CTX_new());
    // Ed25519 hashes inside the signature scheme: no digest, one-shot over the whole message.
    if (!verifier || EVP_DigestVerifyInit(verifier.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        // This result also stands for a context that could not be created or set up: at this point
        // the signature has not been judged.
        return clearingErrors(Check::unusableKey);
    }
    if (EVP_DigestVerify(verifier.get(), bytesOf(signature), signature.size(), bytesOf(message), message.size()) != 1) {
        return clearingErrors(Check::invalid);
    }
    return Check::valid;
}

std::optional<std::string> sign(std::string_view privateKey, std::string_view message) {
    if (privateKey.size() != keyBytes) return std::nullopt;
    const PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(privateKey), privateKey.size()));
    const MdCtx signer(EVP_MD_CTX_new());
    // The null checks come first so that short-circuiting keeps a missing key or context away from
    // the init call.
    if (!key || !signer || EVP_DigestSignInit(signer.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return clearingErrors(std::optional<std::string>{});
    }
    std::string signature(signatureBytes, '\0');
    // OpenSSL reads this as the buffer's capacity and overwrites it with the number of bytes
    // written, which is why it is compared again afterwards.
    std::size_t length = signature.size();
    if (EVP_DigestSign(signer.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytesOf(message), message.size()) != 1 ||
        length != signatureBytes) {
        return clearingErrors(std::optional<std::string>{});
    }
    return signature;
}

}  // namespace kivo::ed25519
