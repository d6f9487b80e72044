#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

// Feeds a named pipe one chunk at a time so a test can act at an exact point between two reads:
// it writes the first chunk, waits until the reader has taken every byte of it, runs `between`,
// and only then writes the second chunk. Whatever the scheduling, the reader's second look at
// its cancel token happens after `between` ran, and its first look happened before.
class FifoFeeder {
public:
    FifoFeeder(std::filesystem::path path, std::size_t chunkSize, std::function<void()> between)
        : path_(std::move(path)), chunk_(chunkSize, 'x'), between_(std::move(between)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        thread_ = std::thread([this] { feed(); });
    }

    ~FifoFeeder() {
        done_ = true;
        // Releases a writer still waiting in open(2) for a reader that never came.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        thread_.join();
        if (fd >= 0) ::close(fd);
    }

    const std::filesystem::path& path() const { return path_; }
    bool firstChunkTaken() const { return firstTaken_; }

private:
    void feed() {
        // The reader may close its end early; a write then fails with EPIPE instead of a signal.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

        const int fd = ::open(path_.c_str(), O_WRONLY);
        if (fd < 0) return;
        if (::write(fd, chunk_.data(), chunk_.size()) == static_cast<ssize_t>(chunk_.size())) {
            int pending = 1;
            while (!done_ && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (pending == 0) {
                firstTaken_ = true;
                between_();
                [[maybe_unused]] auto n = ::write(fd, chunk_.data(), chunk_.size());
            }
        }
        ::close(fd);
    }

    std::filesystem::path path_;
    std::string chunk_;
    std::function<void()> between_;
    std::atomic<bool> done_{false};
    std::atomic<bool> firstTaken_{false};
    std::thread thread_;
};

// What a process writes into the FIFO at `path` until it closes it; "" when no writer came
// within 60 s.
inline std::string readFifo(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    pollfd p{fd, POLLIN, 0};
    // A FIFO whose writer has not come yet is neither readable nor hung up.
    while (::poll(&p, 1, 60'000) > 0) {
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}
