#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Small secret values of the user, addressed by a service and an account. Two stores: the
// desktop's Secret Service (the user's keyring) and, where none answers, a private file. No call
// throws, logs or prompts: a store that refuses a read makes the value look absent, a refused
// write returns false and leaves the old value. Calls may come from any thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The value's bytes, or none when absent or unreadable.
    virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
    // Stores the bytes, replacing the value; true on success.
    virtual bool write(const std::string& service, const std::string& account, std::string_view bytes) = 0;
    // Deletes the value; true when it is gone, also when there was none.
    virtual bool remove(const std::string& service, const std::string& account) = 0;
    // Deletes every value of the service, whatever its account; true when none is left.
    virtual bool removeAll(const std::string& service) = 0;
};

// The Secret Service of the session bus (libsecret), or null where none answers (no session bus,
// no service). Items are made in the default collection with the two attributes "service" and
// "account". A locked collection is never asked to be unlocked: its values read absent and writes
// are refused, so no keyring dialog can appear.
std::unique_ptr<SecretStore> openSecretService();

// A store in one JSON file, mode 0600, replaced atomically under its lock for every change:
// values in base64 by service and account. A file that cannot be decoded reads as empty and is
// moved aside by the next write.
std::unique_ptr<SecretStore> openSecretFile(std::filesystem::path file);

// $XDG_DATA_HOME/Tallyport/secrets.json, the file store of the user.
std::filesystem::path userSecretFile();

// The user's store, chosen once per process: the Secret Service where one answers, else the file
// store. `removeAll` of this store clears the service in the file too, so nothing of it is left
// behind from a session that had no keyring.
SecretStore& userSecretStore();

}  // namespace platform
