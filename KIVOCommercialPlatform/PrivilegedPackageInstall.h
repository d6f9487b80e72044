#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Installs a verified update package system-wide, as root, through the administrator prompt of
// pkexec. The root shell runs a fixed script: the package path, the expected hash and the install
// command reach it only as its positional parameters, so nothing from the network or the
// settings is ever read by the shell as code. As root it copies the package into a fresh private
// folder, checks the copy's SHA-256 again and hands the copy to the install command.
struct PrivilegedPackageInstall {
    struct [[nodiscard]] Outcome {
        enum class Kind { installed, cancelled, hashMismatch, installerFailed };
        Kind kind = Kind::installerFailed;
        std::string message;  // installerFailed: the trimmed error output, or why nothing started

        // The case name; installerFailed adds the message: `installerFailed("…")`.
        std::string debugText() const;
        bool operator==(const Outcome&) const = default;
    };

    // The script run by the root shell; "$1" the package, "$2" the hash, then the command words.
    static const std::string_view script;
    static constexpr std::string_view hashMismatchMarker = "KIVO_UPDATE_HASH_MISMATCH";

    std::string packagePath;
    std::string sha256;  // 64 hexadecimal digits, from the signed manifest
    // Only code changes these (tests point them at a stand-in elevator and a private root),
    // never a setting, a variable or a flag: they decide what runs as root.
    std::string elevator = "/usr/bin/pkexec";
    std::vector<std::string> installCommand = {"/usr/bin/apt-get", "-o", "DPkg::Lock::Timeout=60", "install", "-y", "--no-remove"};

    // The elevator's arguments: "/bin/bash" "-c" script "bash" path hash, then the command words.
    std::vector<std::string> arguments() const;
    // Runs the elevator with standard input /dev/null (no terminal prompt) and waits for it,
    // which includes the time the user spends at the password prompt. A hash that is not 64
    // hexadecimal digits is refused as hashMismatch before anything starts.
    Outcome runElevated() const;

    // 0 installed; 126 cancelled (the elevator's dismissed prompt; the script turns its own 126
    // and 127 into 1); the hash marker; anything else installerFailed with the trimmed error text.
    static Outcome outcome(int status, std::string_view standardError);
};

}  // namespace kivo
