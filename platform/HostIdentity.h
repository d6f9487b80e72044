#pragma once

#include <string>

// Who and where: the names a document records about the person and the computer that made it.
namespace platform::host {

// The full name of the logged-in user from the password database (the comment field before its
// first ","); the login name when that field is empty; "" when the user has no entry.
std::string userFullName();

// The computer's display name: the pretty host name of `machineInfoPath` (systemd's
// PRETTY_HOSTNAME), else the network host name from gethostname(2).
std::string computerName(const std::string& machineInfoPath = "/etc/machine-info");

}  // namespace platform::host
