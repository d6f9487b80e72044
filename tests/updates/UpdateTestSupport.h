#pragma once

// What the update tests share: a recording stand-in for the alerts and the progress window, a
// log in a private folder, a release key made for this run and manifests signed with it.

#include "KIVOCommercialCore/Base64.h"
#include "KIVOCommercialCore/ReleaseManifest.h"
#include "KIVOCommercialCore/SignedEnvelope.h"
#include "KIVOCommercialPlatform/KeychainStore.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/records/SystemLog.h"
#include "Tallyport/updates/CommercialConfig.h"
#include "Tallyport/updates/UpdatePrompts.h"
#include "tests/KIVOCommercialCore/SigningKey.h"
#include "tests/support/TestSupport.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// Every call in order, as one line each ("alert:<title>", "progress:<version>", "status:<text>",
// "close", "raise"); alerts are answered from `answers` (the first button when none is left).
// The road's stop, as the progress window's Cancel would call it, is kept in `stop`, and whether
// the window may still stop it in `stoppable`.
class RecordingPrompts : public tallyport::UpdatePrompts {
public:
    int runAlert(const tallyport::UpdateAlert& alert) override {
        const std::lock_guard hold(lock_);
        alerts.push_back(alert);
        calls.push_back("alert:" + alert.title);
        if (onAlert) onAlert(alert);
        if (answers.empty()) return 0;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void showProgress(const std::string& version, std::function<bool()> stopRoad) override {
        {
            const std::lock_guard hold(lock_);
            stop = std::move(stopRoad);
            stoppable = true;
        }
        note("progress:" + version);
    }
    void setProgressStoppable(bool can) override {
        const std::lock_guard hold(lock_);
        stoppable = can;
    }
    // The progress window's Cancel: whether the road agreed to stop.
    bool pressCancel() {
        std::function<bool()> stopRoad;
        {
            const std::lock_guard hold(lock_);
            if (!stoppable || !stop) return false;
            stopRoad = stop;
        }
        return stopRoad();
    }
    void setProgressStatus(const std::string& text) override {
        note("status:" + text);
        if (onStatus) onStatus(text);
    }
    void closeProgress() override { note("close"); }
    void raiseProgress() override { note("raise"); }

    std::vector<tallyport::UpdateAlert> alerts;
    std::vector<std::string> calls;
    std::deque<int> answers;
    std::function<void(const tallyport::UpdateAlert&)> onAlert;
    std::function<void(const std::string&)> onStatus;
    std::function<bool()> stop;
    bool stoppable = false;

private:
    void note(const std::string& call) {
        const std::lock_guard hold(lock_);
        calls.push_back(call);
    }
    std::mutex lock_;
};

class SilentSink : public tallyport::SystemLogSink {
public:
    void write(tallyport::SystemLogType, const std::string&, const std::string&, const std::string&) override {}
};

// A structured log in its own folder, read back record by record.
class TestLog {
public:
    TestLog()
        : log(tallyport::StructuredLog::Config{folder.path(), "t.jsonl", 5 << 20, 5, 14}, "5e55104a", {},
              std::make_shared<SilentSink>()) {}

    // "level component event k=v k=v", one per record, in order.
    std::vector<std::string> records() {
        log.flush();
        std::vector<std::string> out;
        if (!std::filesystem::exists(log.currentFile())) return out;
        std::istringstream lines(readFile(log.currentFile()));
        std::string line;
        while (std::getline(lines, line)) {
            const auto json = nlohmann::json::parse(line);
            std::string text = json.at("level").get<std::string>() + " " + json.at("component").get<std::string>() + " " +
                               json.at("event").get<std::string>() + " " + json.at("msg").get<std::string>();
            if (json.contains("fields"))
                for (const auto& [key, value] : json.at("fields").items()) text += " " + key + "=" + value.get<std::string>();
            out.push_back(text);
        }
        return out;
    }

    TempDir folder;
    tallyport::StructuredLog log;
};

class MemorySequence : public kivo::ManifestSequenceStore {
public:
    std::optional<std::int64_t> highestSeenSequence() const override { return value; }
    bool setHighestSeenSequence(std::optional<std::int64_t> sequence) override {
        value = sequence;
        ++writes;
        return !refuses;
    }
    std::optional<std::int64_t> value;
    int writes = 0;
    bool refuses = false;  // answers as a store that could not keep the value
};

// A release key for this run and the manifests it signs.
struct ReleaseSigner {
    SigningKey key = SigningKey::generate();
    std::string keyID = "release-test";

    std::map<std::string, std::string> keys() const { return {{keyID, kivo::encodeBase64(key.publicKey)}}; }

    kivo::UpdateTrustPolicy policy(std::set<std::string> hosts = {"127.0.0.1", "downloads.example.invalid"}) const {
        auto p = tallyport::CommercialConfig::updatePolicy(keys());
        p.allowedHosts = std::move(hosts);
        return p;
    }

    std::string envelope(const kivo::ReleaseManifest& manifest) const {
        return kivo::SignedEnvelope::sign(manifest.toJSON(), kivo::SignedContext::releaseManifest, keyID, key.privateKey)->toJSON();
    }
};

// A manifest this build accepts, of `version` and `sequence`.
inline kivo::ReleaseManifest releaseManifest(const std::string& version, std::int64_t sequence) {
    kivo::ReleaseManifest m;
    m.schema = std::string(kivo::ReleaseManifest::schemaID);
    m.productID = "kivo-tallyport";
    m.platform = "linux";
    m.channel = "stable";
    m.version = version;
    m.sequence = sequence;
    m.issuedAt = "2026-01-01T00:00:00Z";
    m.artifact.kind = "deb";
    m.artifact.url = "https://downloads.example.invalid/Tallyport-" + version + ".deb";
    m.artifact.size = 1000;
    m.artifact.sha256 = std::string(64, 'a');
    return m;
}

}  // namespace testsupport
