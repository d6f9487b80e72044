#pragma once

// A fresh Ed25519 key pair for one test run, so that no private key is ever checked in.

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace testsupport {

struct SigningKey {
    std::string privateKey;  // raw, 32 bytes
    std::string publicKey;   // raw, 32 bytes

    static SigningKey generate() {
        EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        if (!raw) throw std::runtime_error("Ed25519 key generation failed");
        const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
        SigningKey pair;
        pair.privateKey.resize(32);
        pair.publicKey.resize(32);
        std::size_t privateLength = 32;
        std::size_t publicLength = 32;
        if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(pair.privateKey.data()), &privateLength) != 1 ||
            EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.publicKey.data()), &publicLength) != 1) {
            throw std::runtime_error("Ed25519 raw key export failed");
        }
        return pair;
    }
};

}  // namespace testsupport
