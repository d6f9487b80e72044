#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class SecretStore;
}

namespace kivo {

// Small named values of one service in the user's keychain (the Secret Service, or the private
// file where none runs). Holds nothing but its service name and the store it writes to; every
// read and write goes to the store, so two objects over one service see each other at once. No
// call throws or logs: a refused read looks absent, a refused write leaves the old value.
class KeychainStore {
public:
    // Over the user's store of this process.
    explicit KeychainStore(std::string service);
    KeychainStore(std::string service, platform::SecretStore& store);

    const std::string& service() const { return service_; }

    // The value's bytes, or none.
    std::optional<std::string> data(const std::string& account) const;
    // None deletes the value (also a success when there was none); bytes replace it. True on success.
    [[nodiscard]] bool set(const std::optional<std::string>& bytes, const std::string& account) const;
    // Deletes every value of the service, whatever its account. True when none is left.
    [[nodiscard]] bool removeAll() const;

    // The stored decimal text as an integer: one optional "+" or "-", then ASCII digits only,
    // within 64 bits; anything else (white space, a letter, an empty text, bytes that are not
    // UTF-8) is none.
    std::optional<std::int64_t> int64(const std::string& account) const;
    // Writes the decimal text ("42", "-3"), or deletes on none. True on success.
    [[nodiscard]] bool setInt64(std::optional<std::int64_t> value, const std::string& account) const;

    // The integer of a stored text, by the rule of int64.
    static std::optional<std::int64_t> parseInt64(std::string_view text);

private:
    std::string service_;
    platform::SecretStore& store_;
};

// Where the update check keeps the highest release-manifest sequence it accepted on this computer.
class ManifestSequenceStore {
public:
    virtual ~ManifestSequenceStore() = default;
    virtual std::optional<std::int64_t> highestSeenSequence() const = 0;
    // True when the store holds the sequence now.
    [[nodiscard]] virtual bool setHighestSeenSequence(std::optional<std::int64_t> sequence) = 0;
};

// The sequence of one release channel, in the keychain under the account "manifest-seq-<channel>".
// Keeps no copy: an unreadable keychain reads as a first run (no sequence known), and a refused
// write leaves the lower value in place.
class KeychainManifestSequence final : public ManifestSequenceStore {
public:
    KeychainManifestSequence(const KeychainStore& keychain, const std::string& channel);

    const std::string& account() const { return account_; }
    std::optional<std::int64_t> highestSeenSequence() const override;
    [[nodiscard]] bool setHighestSeenSequence(std::optional<std::int64_t> sequence) override;

private:
    KeychainStore keychain_;
    std::string account_;
};

}  // namespace kivo
