#include "KIVOCommercialPlatform/KeychainStore.h"

#include "platform/SecretStore.h"

#include <charconv>

namespace kivo {

KeychainStore::KeychainStore(std::string service) : KeychainStore(std::move(service), platform::userSecretStore()) {}

KeychainStore::KeychainStore(std::string service, platform::SecretStore& store) : service_(std::move(service)), store_(store) {}

std::optional<std::string> KeychainStore::data(const std::string& account) const { return store_.read(service_, account); }

bool KeychainStore::set(const std::optional<std::string>& bytes, const std::string& account) const {
    if (!bytes) return store_.remove(service_, account);
    return store_.write(service_, account, *bytes);
}

bool KeychainStore::removeAll() const { return store_.removeAll(service_); }

std::optional<std::int64_t> KeychainStore::parseInt64(std::string_view text) {
    // from_chars takes a "-" but not a "+", and stops quietly at the first foreign character; the
    // digits are checked here first, so that only a whole signed decimal text is read. ASCII
    // digits are UTF-8 themselves, so text that is not UTF-8 never gets this far.
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const std::string_view number = negative ? text : digits;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> KeychainStore::int64(const std::string& account) const {
    const auto bytes = data(account);
    if (!bytes) return std::nullopt;
    return parseInt64(*bytes);
}

bool KeychainStore::setInt64(std::optional<std::int64_t> value, const std::string& account) const {
    return set(value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt, account);
}

KeychainManifestSequence::KeychainManifestSequence(const KeychainStore& keychain, const std::string& channel)
    : keychain_(keychain), account_("manifest-seq-" + channel) {}

std::optional<std::int64_t> KeychainManifestSequence::highestSeenSequence() const { return keychain_.int64(account_); }

bool KeychainManifestSequence::setHighestSeenSequence(std::optional<std::int64_t> sequence) {
    return keychain_.setInt64(sequence, account_);
}

}  // namespace kivo
