#include "platform/SecretStore.h"

#include "platform/Paths.h"
#include "platform/SharedFile.h"
#include "platform/WholeFile.h"

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace platform {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// --- Secret Service ---------------------------------------------------------------------------

// Items are found by their two attributes, not by the schema name, so that items written by an
// earlier build under another schema name are still this store's.
const SecretSchema* schema() {
    static const SecretSchema instance = {
        "dev.velmar.tallyport.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &instance;
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct ErrorFree {
    GError* error = nullptr;
    ~ErrorFree() { g_clear_error(&error); }
};

using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

Attributes attributes(const std::string& service, const std::string* account) {
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
    if (account) g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account->c_str()));
    return table;
}

// One connection for the life of the store; calls are made one at a time under its lock, as
// libsecret's synchronous calls each spin a main context of their own.
class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(SecretService* service) : service_(service) {}

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        const Attributes match = attributes(service, &account);
        ErrorFree error;
        // No SECRET_SEARCH_UNLOCK: an item of a locked collection comes back without its secret
        // (read absent) instead of starting an unlock prompt.
        const std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
            service_.get(), schema(), match.get(), SECRET_SEARCH_LOAD_SECRETS, nullptr, &error.error));
        for (GList* node = items.get(); node; node = node->next) {
            const std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(SECRET_ITEM(node->data)));
            if (!value) continue;
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            if (bytes) return std::string(bytes, length);
        }
        return std::nullopt;
    }

    bool write(const std::string& service, const std::string& account, std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        ErrorFree error;
        const std::unique_ptr<SecretCollection, GObjectUnref> collection(secret_collection_for_alias_sync(
            service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.error));
        // Storing into a locked (or missing) collection would ask the user; refuse instead.
        if (!collection || secret_collection_get_locked(collection.get())) return false;
        const Attributes match = attributes(service, &account);
        const std::unique_ptr<SecretValue, SecretValueUnref> value(
            secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream"));
        const std::string label = service + " " + account;
        return secret_service_store_sync(service_.get(), schema(), match.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                         value.get(), nullptr, &error.error) == TRUE;
    }

    bool remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        return clear(attributes(service, &account));
    }

    bool removeAll(const std::string& service) override {
        std::lock_guard lock(mutex_);
        return clear(attributes(service, nullptr));
    }

private:
    // libsecret answers false without an error when nothing matched: that is success here.
    bool clear(const Attributes& match) {
        ErrorFree error;
        secret_service_clear_sync(service_.get(), schema(), match.get(), nullptr, &error.error);
        return error.error == nullptr;
    }

    std::mutex mutex_;
    std::unique_ptr<SecretService, GObjectUnref> service_;
};

// --- file store -------------------------------------------------------------------------------

constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= std::uint8_t(bytes[i + 2]);
        out += base64Alphabet[(group >> 18) & 63];
        out += base64Alphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? base64Alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? base64Alphabet[group & 63] : '=';
    }
    return out;
}

std::optional<std::string> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    std::uint32_t accumulator = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const std::size_t sextet = base64Alphabet.find(c);
        if (sextet == std::string_view::npos || padding > 0) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(sextet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((accumulator >> bits) & 0xff);
        }
    }
    if (padding > 2) return std::nullopt;
    return out;
}

// The file's object: empty when there is no file, none when it cannot be decoded.
std::optional<json> objectOf(const std::string* bytes) {
    if (!bytes) return json::object();
    json parsed = json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

class SecretFileStore final : public SecretStore {
public:
    explicit SecretFileStore(fs::path file) : file_(std::move(file)) {}

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        const WholeFile whole = readWholeFile(file_);
        if (!whole.wasRead()) return std::nullopt;
        const auto document = objectOf(&whole.bytes);
        if (!document) return std::nullopt;
        const auto services = document->find(service);
        if (services == document->end() || !services->is_object()) return std::nullopt;
        const auto value = services->find(account);
        if (value == services->end() || !value->is_string()) return std::nullopt;
        return fromBase64(value->get<std::string>());
    }

    bool write(const std::string& service, const std::string& account, std::string_view bytes) override {
        return change([&](json& document) {
            json& services = document[service];
            if (!services.is_object()) services = json::object();
            services[account] = toBase64(bytes);
        });
    }

    bool remove(const std::string& service, const std::string& account) override {
        if (absent()) return true;
        return change([&](json& document) {
            const auto services = document.find(service);
            if (services == document.end()) return;
            if (services->is_object()) services->erase(account);
            if (!services->is_object() || services->empty()) document.erase(service);
        });
    }

    bool removeAll(const std::string& service) override {
        if (absent()) return true;
        return change([&](json& document) { document.erase(service); });
    }

private:
    // Nothing to delete: a clearing leaves no file behind where there was none.
    bool absent() const {
        std::error_code error;
        return fs::symlink_status(file_, error).type() == fs::file_type::not_found;
    }

    template <typename Change>
    bool change(Change apply) {
        std::error_code error;
        fs::create_directories(file_.parent_path(), error);
        if (error) return false;
        const SharedFileUpdate update = updateSharedFile(
            file_,
            [&](const std::string* current) -> std::optional<std::string> {
                // Undecodable: the update moves the file aside and asks again with none.
                auto document = objectOf(current);
                if (!document) return std::nullopt;
                apply(*document);
                return document->dump(2, ' ', false, json::error_handler_t::replace) + "\n";
            },
            0600);
        return update.ok();
    }

    const fs::path file_;
};

// Where the Secret Service is chosen, values a session without one wrote to the file must still
// go with a removeAll.
class UserSecretStore final : public SecretStore {
public:
    UserSecretStore(std::unique_ptr<SecretStore> primary, std::unique_ptr<SecretStore> file)
        : primary_(std::move(primary)), file_(std::move(file)) {}

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        return primary_->read(service, account);
    }
    bool write(const std::string& service, const std::string& account, std::string_view bytes) override {
        return primary_->write(service, account, bytes);
    }
    bool remove(const std::string& service, const std::string& account) override { return primary_->remove(service, account); }
    bool removeAll(const std::string& service) override {
        const bool primaryCleared = primary_->removeAll(service);
        const bool fileCleared = !file_ || file_->removeAll(service);
        return primaryCleared && fileCleared;
    }

private:
    std::unique_ptr<SecretStore> primary_;
    std::unique_ptr<SecretStore> file_;
};

}  // namespace

std::unique_ptr<SecretStore> openSecretService() {
    ErrorFree error;
    // Opening a session talks to the service, so a bus without one fails here and not at the
    // first read. Without a session bus libsecret fails at once (no autolaunch without X11).
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (!service) return nullptr;
    return std::make_unique<SecretServiceStore>(service);
}

std::unique_ptr<SecretStore> openSecretFile(std::filesystem::path file) {
    return std::make_unique<SecretFileStore>(std::move(file));
}

std::filesystem::path userSecretFile() { return paths::dataDir() / "secrets.json"; }

SecretStore& userSecretStore() {
    // Made on first use, never destroyed, like the other process-wide stores.
    static SecretStore* const instance = [] {
        auto service = openSecretService();
        if (service) return new UserSecretStore(std::move(service), openSecretFile(userSecretFile()));
        return new UserSecretStore(openSecretFile(userSecretFile()), nullptr);
    }();
    return *instance;
}

}  // namespace platform
