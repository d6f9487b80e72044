#pragma once

#include <memory>
#include <string>

namespace tallyport {

// The subsystem that every message of ours carries in the system log.
inline constexpr const char* systemLogSubsystem = "dev.velmar.tallyport";

// The kinds of message the system log tells apart.
enum class SystemLogType {
    debug,
    info,
    notice,  // the "default" kind: worth keeping, not an error
    error,
};

// Where log messages are mirrored for the system's own log. The process has one current sink
// (syslog(3) unless a test replaced it); writers look it up at every message, so a sink that is
// set before or after a log was made is honoured. Implementations must be thread-safe.
class SystemLogSink {
public:
    virtual ~SystemLogSink() = default;
    virtual void write(SystemLogType type, const std::string& subsystem, const std::string& category,
                       const std::string& message) = 0;

    // The sink in use now.
    static std::shared_ptr<SystemLogSink> current();
    // Replaces the sink for the whole process; nullptr goes back to syslog(3).
    static void setCurrent(std::shared_ptr<SystemLogSink> sink);
    // The sink that writes through syslog(3).
    static std::shared_ptr<SystemLogSink> syslogSink();
};

}  // namespace tallyport
