/*
 * Keeps the process's one current sink behind a mutex and provides the default that writes to
 * syslog(3). Writers take a shared pointer from current() and write outside the mutex, so a sink
 * replaced meanwhile stays alive until they finish.
 */
#include "Tallyport/records/SystemLog.h"

#include <mutex>
#include <syslog.h>

namespace tallyport {

namespace {

class SyslogSink final : public SystemLogSink {
public:
    // The message is an argument and not the format, so a percent sign in it is printed as it
    // stands.
    void write(SystemLogType type, const std::string& /*subsystem*/, const std::string& category,
               const std::string& message) override {
        // The program name is syslog's identity already; the category tells the writers apart.
        ::syslog(LOG_USER | priority(type), "[%s] %s", category.c_str(), message.c_str());
    }

private:
    static int priority(SystemLogType type) {
        switch (type) {
            case SystemLogType::debug: return LOG_DEBUG;
            case SystemLogType::info: return LOG_INFO;
            case SystemLogType::notice: return LOG_NOTICE;
            case SystemLogType::error: return LOG_ERR;
        }
        return LOG_NOTICE;
    }
};

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

// Hands out a reference to the slot itself, so callers must hold sinkMutex() for as long as they
// use it.
std::shared_ptr<SystemLogSink>& sinkSlot() {
    static std::shared_ptr<SystemLogSink> slot = SystemLogSink::syslogSink();
    return slot;
}

}  // namespace

std::shared_ptr<SystemLogSink> SystemLogSink::syslogSink() {
    static const std::shared_ptr<SystemLogSink> sink = std::make_shared<SyslogSink>();
    return sink;
}

std::shared_ptr<SystemLogSink> SystemLogSink::current() {
    std::lock_guard guard(sinkMutex());
    return sinkSlot();
}

void SystemLogSink::setCurrent(std::shared_ptr<SystemLogSink> sink) {
    std::lock_guard guard(sinkMutex());
    // The slot is never left empty: nullptr puts the syslog sink back.
    sinkSlot() = sink ? std::move(sink) : syslogSink();
}

}  // namespace tallyport
