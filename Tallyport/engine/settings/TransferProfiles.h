#pragma once

#include "Tallyport/core/VerificationModel.h"
#include "platform/ObserverList.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallyport {

// A named snapshot of a job's route and options; identified by its name.
struct TransferProfile {
    std::string name;
    std::vector<std::string> sourcePaths;
    std::vector<std::string> destinationPaths;
    VerificationModel verificationModel = VerificationModel::xxhash64;
    std::string exclusionsText;
    std::int64_t chunkSizeMB = 0;
    std::int64_t ramLimitMB = 0;
    std::optional<std::string> cloudRemote;
    std::optional<std::string> cloudRemoteFolder;

    const std::string& id() const { return name; }
    bool operator==(const TransferProfile&) const = default;
};

// The saved transfer profiles, in file order, kept in "transfer_profiles.json" (a compact JSON
// array) and rewritten whole, atomically, after every change. A file that cannot be read or
// decoded loads as an empty list and is moved aside ("….bad-<time>") before the first save
// replaces it. Main thread only (no lock); observers are told once per change.
class TransferProfileStore {
public:
    // The store over $XDG_DATA_HOME/Tallyport/transfer_profiles.json, loaded on first use.
    static TransferProfileStore& shared();

    // Creates the file's folder if needed (ignoring failure) and loads the file.
    explicit TransferProfileStore(std::filesystem::path fileURL);
    TransferProfileStore(const TransferProfileStore&) = delete;
    TransferProfileStore& operator=(const TransferProfileStore&) = delete;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    const std::vector<TransferProfile>& profiles() const { return profiles_; }

    // Replaces the first profile of the same name in place, else appends; then saves.
    void upsert(const TransferProfile& profile);
    // Removes every profile of the given profile's name; then saves, also when none was removed.
    void deleteProfile(const TransferProfile& profile);

    using ObserverId = platform::ObserverList<>::Id;
    ObserverId addObserver(std::function<void()> observer);
    void removeObserver(ObserverId id);

    // The file's content for a list, and the list for a content (no value when it does not
    // decode: not an array, a required key missing, a wrong type, an unknown model, a number
    // that is not an integer).
    static std::optional<std::string> encode(const std::vector<TransferProfile>& profiles);
    static std::optional<std::vector<TransferProfile>> decode(const std::string& content);

private:
    void load();
    void save();
    void changed();

    std::filesystem::path fileURL_;
    std::vector<TransferProfile> profiles_;
    bool keepBadFileAside_ = false;  // the file on disk failed to load and must not be overwritten
    platform::ObserverList<> observers_;
};

}  // namespace tallyport
