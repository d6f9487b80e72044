#pragma once

#include "platform/Volumes.h"

#include <string>

namespace platform {

// Unmounts a volume and powers its disk off through udisks2's command-line client, so that a
// card can be pulled safely. The program is injectable (tests use a fake).
class VolumeEjector {
public:
    explicit VolumeEjector(std::string program = "udisksctl");

    // Empty on success, else the reason (the client's error output, or why it could not run).
    // A volume that is not ejectable is refused without running anything.
    std::string eject(const Volume& volume) const;

    const std::string& program() const { return program_; }

private:
    std::string program_;
};

}  // namespace platform
