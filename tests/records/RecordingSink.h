#pragma once

#include "Tallyport/records/SystemLog.h"

#include <mutex>
#include <string>
#include <vector>

// A system-log sink that keeps what it was given, for tests.
class RecordingSink final : public tallyport::SystemLogSink {
public:
    struct Entry {
        tallyport::SystemLogType type;
        std::string subsystem;
        std::string category;
        std::string message;
    };

    void write(tallyport::SystemLogType type, const std::string& subsystem, const std::string& category,
               const std::string& message) override {
        std::lock_guard guard(mutex_);
        entries_.push_back({type, subsystem, category, message});
    }

    std::vector<Entry> entries() const {
        std::lock_guard guard(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};
