#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace tallyport {

// What an activity line reports, set by whoever writes the line: the log panel colours and counts
// lines by it, never by their words, which differ between languages and may be reworded.
enum class ActivityKind {
    info,     // progress and plain facts
    success,  // something finished well
    warning,  // needs the crew's attention; counted
    failure,  // a file or a start did not go through; counted
    section,  // the header line of a new job
    notice,   // a resumed job's proof was set aside and is checked again: marked, not counted
};

// One activity line as the log panel shows it.
struct ActivityEntry {
    ActivityEntry(std::string text_ = {}, ActivityKind kind_ = ActivityKind::info)
        : text(std::move(text_)), kind(kind_) {}
    std::string text;
    ActivityKind kind;
    bool operator==(const ActivityEntry&) const = default;
};

// Where a worker hands its activity lines. A sink that takes only the text is accepted too (a
// test's collector, a caller that has no use for the kind); it is given every line.
class ActivitySink {
public:
    ActivitySink() = default;
    ActivitySink(std::nullptr_t) {}
    template <typename F>
        requires std::invocable<F&, const std::string&, ActivityKind>
    ActivitySink(F write) : write_(std::move(write)) {}
    template <typename F>
        requires(std::invocable<F&, const std::string&> && !std::invocable<F&, const std::string&, ActivityKind>)
    ActivitySink(F write)
        : write_([write = std::move(write)](const std::string& line, ActivityKind) mutable { write(line); }) {}

    explicit operator bool() const { return bool(write_); }
    void operator()(const std::string& line, ActivityKind kind = ActivityKind::info) const {
        if (write_) write_(line, kind);
    }

private:
    std::function<void(const std::string&, ActivityKind)> write_;
};

}  // namespace tallyport
