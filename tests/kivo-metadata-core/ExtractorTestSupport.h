#pragma once

// What the extractor's tests share: a fake exiftool that logs how it was run and prints what the
// test gave it, the built program run as a child, and a scoped environment variable.

#include "platform/Process.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kivo::testing {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;

// A shell script standing in for exiftool. Each run appends one line to its log: every argument
// in brackets. It prints, for "-ver", for a numeric run ("-n" among the arguments) and for a
// printed run, the standard output and standard error the test set for that kind of run.
class FakeExiftool {
public:
    FakeExiftool() {
        testsupport::writeFile(program(),
                               "#!/bin/sh\n"
                               "dir=$(dirname \"$0\")\n"
                               "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> \"$dir/calls\"\n"
                               "kind=printed\n"
                               "for a in \"$@\"; do [ \"$a\" = -n ] && kind=numeric; done\n"
                               "[ \"$1\" = -ver ] && kind=ver\n"
                               "[ -f \"$dir/$kind.err\" ] && cat \"$dir/$kind.err\" >&2\n"
                               "[ -f \"$dir/$kind.out\" ] && cat \"$dir/$kind.out\"\n"
                               "exit 0\n");
        fs::permissions(program(), fs::perms::owner_all);
        set("ver", "12.57\n");
    }

    std::string program() const { return (dir_ / "exiftool").string(); }

    // `kind`: "ver", "numeric" or "printed".
    void set(const std::string& kind, const std::string& out, const std::string& err = "") const {
        testsupport::writeFile(dir_ / (kind + ".out"), out);
        testsupport::writeFile(dir_ / (kind + ".err"), err);
    }

    // One line per run, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        if (!fs::exists(dir_ / "calls")) return lines;
        std::istringstream in(testsupport::readFile(dir_ / "calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    testsupport::TempDir dir_;
};

// This process's environment with `changes` applied (an absent value removes the variable).
inline std::map<std::string, std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    return env;
}

// The built extractor run with `arguments` in `workingDirectory`, exiftool named by
// "KIVO_EXIFTOOL" when `exiftool` is given (else the variable is removed).
inline platform::ProcessResult runExtractor(const std::vector<std::string>& arguments,
                                            const std::optional<std::string>& exiftool,
                                            const std::string& workingDirectory = "",
                                            std::map<std::string, std::optional<std::string>> more = {}) {
    platform::ProcessOptions options;
    options.program = KIVO_EXTRACTOR;
    options.arguments = arguments;
    more["KIVO_EXIFTOOL"] = exiftool;
    options.environment = environmentWith(more);
    options.workingDirectory = workingDirectory;
    return platform::Process::run(std::move(options));
}

}  // namespace kivo::testing
