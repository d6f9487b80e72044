#pragma once

#include "platform/Volumes.h"

#include <chrono>
#include <string>

namespace platform {

// What came of one eject.
struct EjectResult {
    std::string error;      // empty: unmounted (the volume can be pulled); else the reason
    bool noAnswer = false;  // the client was ended at its time-out; `error` says so too

    bool ejected() const { return error.empty(); }
};

// Unmounts a volume and powers its disk off through udisks2's command-line client, so that a
// card can be pulled safely. The program and its time-out are injectable (tests use a fake that
// may hang).
class VolumeEjector {
public:
    // How long one run of the client may take before it is ended.
    static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::seconds(60);

    explicit VolumeEjector(std::string program = "udisksctl", std::chrono::milliseconds timeout = defaultTimeout);

    // A volume that is not ejectable is refused without running anything.
    EjectResult eject(const Volume& volume) const;

    // The longest eject() can take: both runs of the client ended at their time-out, each after
    // the grace it is given to end and the wait for its output to close.
    std::chrono::milliseconds longestEject() const;

    const std::string& program() const { return program_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    std::string program_;
    std::chrono::milliseconds timeout_;
};

}  // namespace platform
