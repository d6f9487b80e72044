#include "tests/support/ThreadStates.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace {

std::string taskFile(pid_t thread, const char* name) {
    return "/proc/self/task/" + std::to_string(thread) + "/" + name;
}

// The fields of the thread's stat after its name (which may hold spaces and parentheses): the
// state at [0], the kernel's flags at [6]. None when the thread is gone.
std::optional<std::vector<std::string>> statFields(pid_t thread) {
    std::ifstream in(taskFile(thread, "stat"));
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(nameEnd + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 7) return std::nullopt;
    return fields;
}

struct Seen {
    char state = '?';
    long long switches = -1;  // voluntary and involuntary context switches together
};

std::optional<Seen> look(pid_t thread) {
    const auto fields = statFields(thread);
    if (!fields) return std::nullopt;
    Seen seen;
    seen.state = (*fields)[0][0];
    std::ifstream status(taskFile(thread, "status"));
    long long switches = 0;
    bool found = false;
    for (std::string line; std::getline(status, line);) {
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            if (line.rfind(key, 0) == 0) {
                switches += std::stoll(line.substr(std::char_traits<char>::length(key)));
                found = true;
            }
        }
    }
    if (!found) return std::nullopt;  // gone between the two reads
    seen.switches = switches;
    return seen;
}

// Every thread of `threads` still there, as seen now.
std::map<pid_t, Seen> scan(const std::set<pid_t>& threads) {
    std::map<pid_t, Seen> seen;
    for (pid_t thread : threads)
        if (auto s = look(thread)) seen.emplace(thread, *s);
    return seen;
}

bool allAsleep(const std::map<pid_t, Seen>& seen) {
    for (const auto& [thread, s] : seen)
        if (s.state != 'S') return false;
    return true;
}

}  // namespace

std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return ids;
}

pid_t currentThreadId() { return ::gettid(); }

std::string threadName(pid_t thread) {
    std::ifstream in(taskFile(thread, "comm"));
    std::string name;
    std::getline(in, name);
    return name;
}

bool waitUntilAsleep(const std::function<std::set<pid_t>()>& threads, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::map<pid_t, Seen> before = scan(threads());
    while (std::chrono::steady_clock::now() < end) {
        // Leaves the others the processor between the scans; correctness does not rest on it.
        std::this_thread::yield();
        const std::set<pid_t> now = threads();
        std::map<pid_t, Seen> after = scan(now);
        bool rested = allAsleep(before) && allAsleep(after);
        for (const auto& [thread, s] : after) {
            const auto earlier = before.find(thread);
            // A thread that was not there at the first scan may have just been made.
            if (earlier == before.end() || earlier->second.switches != s.switches) rested = false;
        }
        if (rested) return true;
        before = std::move(after);
    }
    return false;
}

bool waitUntilAsleep(pid_t thread, std::chrono::seconds deadline) {
    return waitUntilAsleep([thread] { return std::set<pid_t>{thread}; }, deadline);
}

bool threadEnded(pid_t thread) {
    const auto fields = statFields(thread);
    if (!fields) return true;
    // PF_EXITING: set as the thread starts to exit, before the kernel wakes its joiner.
    constexpr unsigned long exiting = 0x4;
    return (std::stoul((*fields)[6]) & exiting) != 0;
}

}  // namespace testsupport
