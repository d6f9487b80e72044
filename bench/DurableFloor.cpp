// tallyport-durable-floor: how fast a tree can be copied to several destinations on this machine
// while every file gets the job driver's promise; the yardstick for the driver's pace on many files.
//
//   tallyport-durable-floor [--group | --chained] SOURCE_DIR DEST_DIR [DEST_DIR ...]
//
// Every regular file under SOURCE_DIR goes to the same relative path under each DEST_DIR (folders
// are made as needed). A copy counts only when
//   - the source was read once, in chunks, with its XXH64 taken as read and its size as listed;
//   - the copy was written to its hidden temporary (".NAME.tppart" beside the final name), its
//     XXH64 taken as written and found equal to the source's, and the temporary fsync'd;
//   - the temporary was renamed to the final name, in listing order (sorted relative paths), and
//     the folder fsync'd after that rename.
// With --group the same promise is kept a group at a time, as the driver keeps it on a local
// filesystem: the temporaries of up to 256 settled files in listing order are written unflushed,
// made durable together with one syncfs of the destination's filesystem (each fsync'd on its own
// where the syncfs reports an error), then renamed in order and each of their folders fsync'd once;
// only then do they count.
// With --chained the groups are chained: the one syncfs that makes a group's temporaries durable
// also makes the previous group's renames durable, so no folder is flushed; a group counts once
// the next group's syncfs (or, for the last one, a syncfs of its own) returned. Where a syncfs
// reports an error, the previous group's folders and this group's temporaries are flushed each on
// its own, as --group does.
// Nothing else the driver does is done here: no documents, checkpoints, logs or progress.
//
// Several files are in flight at once, each read by a reader thread of its own; every destination
// has its own writer threads and one thread that renames and flushes its copies in listing order.
// A folder flush after a run of renames into that folder makes every one of them durable, so one
// flush serves the run and no copy counts before its own rename is on stable storage.
//
// Prints the number of files and bytes copied; exits 1 when any copy did not count (each one is
// named on standard error), 64 on bad arguments.
#define XXH_STATIC_LINKING_ONLY  // XXH64_state_t on the stack
#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t chunkSize = 8 * 1024 * 1024;  // the driver's default read size
constexpr std::size_t ringDepth = 3;  // chunks a reader may run ahead of the slowest writer of its file
constexpr std::size_t writersPerDestination = 8;
// Files read or being written at once. No more than the writers of one destination: every file
// held then has a writer at every destination, so a reader held back by its ring always waits on
// writers that are working on its own file.
constexpr std::size_t filesInFlight = 8;
static_assert(filesInFlight <= writersPerDestination);
constexpr std::size_t groupLimit = 256;  // files a --group commit takes at most

bool groupFlush = false;  // --group or --chained
bool chained = false;     // --chained

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Removes a temporary this program created, unless it was handed on to be renamed.
class TemporaryGuard {
public:
    explicit TemporaryGuard(std::string path) : path_(std::move(path)) {}
    ~TemporaryGuard() {
        if (!kept_) ::unlink(path_.c_str());
    }
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

class Xxh64 {
public:
    Xxh64() { XXH64_reset(&state_, 0); }
    void update(const void* bytes, std::size_t size) { XXH64_update(&state_, bytes, size); }
    std::uint64_t digest() const { return XXH64_digest(&state_); }

private:
    XXH64_state_t state_;
};

std::string posixText(const char* what, const std::string& path, int code) {
    return std::string(what) + " " + path + ": " + std::strerror(code);
}

// The number of bytes read, short only at the end of the file; -1 with errno on an error.
ssize_t readFull(int fd, unsigned char* bytes, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool writeFull(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool unsupported(int code) { return code == EINVAL || code == ENOTSUP || code == ENOTTY; }

// As the driver flushes a copy: fsync, and fdatasync where the filesystem refuses fsync.
bool flushFile(int fd) {
    if (::fsync(fd) == 0) return true;
    return unsupported(errno) && ::fdatasync(fd) == 0;
}

// As the driver flushes a folder; a filesystem that cannot flush folders at all is no failure
// there (the driver records it as a level of its own), so it is none here either.
bool flushFolder(const std::string& folder, std::string& problem) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        problem = posixText("cannot open folder", folder, errno);
        return false;
    }
    if (::fsync(fd.get()) == 0 || unsupported(errno) || errno == EBADF) return true;
    problem = posixText("cannot flush folder", folder, errno);
    return false;
}

std::string temporaryOf(const fs::path& finalPath) {
    return (finalPath.parent_path() / ("." + finalPath.filename().string() + ".tppart")).string();
}

// Says why a copy did not count, as it happens; the exit status comes from the count.
class Failures {
public:
    void add(const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        count_.fetch_add(1, std::memory_order_relaxed);
    }
    std::size_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> count_{0};
};

struct SourceFile {
    std::string relativePath;
    std::uint64_t size = 0;
};

struct Chunk {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
};

// A writer's mark once it is done with a file (copied or given up): it holds nothing back.
constexpr std::size_t writerDone = std::numeric_limits<std::size_t>::max();

// One source file from its admission until every destination's writer is done with it.
// Everything but `index` is guarded by `mutex`; `changed` is signalled on every change.
struct FileInFlight {
    FileInFlight(std::size_t fileIndex, std::size_t destinationCount)
        : index(fileIndex), written(destinationCount, 0), writersLeft(destinationCount) {}

    const std::size_t index;
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<std::shared_ptr<const Chunk>> chunks;  // in reading order; emptied once every writer wrote it
    std::size_t released = 0;                          // chunks emptied so far
    std::vector<std::size_t> written;                  // per destination: chunks written, or `writerDone`
    bool readDone = false;
    bool readFailed = false;
    std::uint64_t sourceHash = 0;
    std::uint64_t bytesRead = 0;
    std::size_t writersLeft;

    std::size_t slowestWriter() const { return *std::min_element(written.begin(), written.end()); }
    std::size_t readAhead() const { return chunks.size() - std::min(slowestWriter(), chunks.size()); }
    void releaseWrittenChunks() {
        const std::size_t end = std::min(slowestWriter(), chunks.size());
        for (; released < end; ++released) chunks[released].reset();
    }
};

enum class CopyState { pending, written, failed };

// One destination: its writers' queue of files, in listing order, and what became of each copy.
// Guarded by `mutex`.
struct Destination {
    Destination(std::string rootPath, std::size_t fileCount) : root(std::move(rootPath)), states(fileCount) {}

    const fs::path root;
    std::mutex mutex;
    std::condition_variable_any queued;   // a file was queued, or the last one was
    std::condition_variable_any settled;  // a copy became written or failed
    std::deque<std::shared_ptr<FileInFlight>> queue;
    bool noMoreFiles = false;
    std::vector<CopyState> states;  // per listed file
    // Written only by the destination's committing thread, read once every thread was joined.
    std::size_t filesCounted = 0;
    std::uint64_t bytesCounted = 0;
};

// The whole copy. Fields set by the constructor never change; the admission fields are guarded by
// `admissionMutex_`; the rest is guarded as its type says.
class DurableCopy {
public:
    DurableCopy(fs::path source, std::vector<SourceFile> files, const std::vector<std::string>& destinationRoots)
        : source_(std::move(source)), files_(std::move(files)) {
        for (const std::string& root : destinationRoots)
            destinations_.push_back(std::make_unique<Destination>(root, files_.size()));
        if (files_.empty())
            for (auto& destination : destinations_) destination->noMoreFiles = true;
    }

    // Runs every thread to its end; whether every copy counted.
    bool run() {
        for (std::size_t i = 0; i < filesInFlight; ++i)
            threads_.emplace_back([this](std::stop_token stop) { readFiles(stop); });
        for (std::size_t d = 0; d < destinations_.size(); ++d) {
            for (std::size_t i = 0; i < writersPerDestination; ++i)
                threads_.emplace_back([this, d](std::stop_token stop) { writeCopies(stop, d); });
            threads_.emplace_back([this, d](std::stop_token stop) { commitCopies(stop, d); });
        }
        for (auto& thread : threads_) thread.join();
        return failures_.count() == 0;
    }

    // What counted on every destination.
    std::size_t filesCounted() const {
        std::size_t least = files_.size();
        for (const auto& destination : destinations_) least = std::min(least, destination->filesCounted);
        return least;
    }
    std::uint64_t bytesCounted() const {
        std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
        for (const auto& destination : destinations_) least = std::min(least, destination->bytesCounted);
        return destinations_.empty() ? 0 : least;
    }

private:
    void readFiles(const std::stop_token& stop) {
        for (;;) {
            std::shared_ptr<FileInFlight> file;
            {
                std::unique_lock lock(admissionMutex_);
                if (!admissionChanged_.wait(lock, stop, [this] {
                        return filesHeld_ < filesInFlight || nextFile_ == files_.size();
                    }))
                    return;
                if (nextFile_ == files_.size()) return;
                file = std::make_shared<FileInFlight>(nextFile_++, destinations_.size());
                ++filesHeld_;
                const bool last = nextFile_ == files_.size();
                // Queued while admission is held, so that every destination's queue is in listing order.
                for (auto& destination : destinations_) {
                    std::lock_guard destinationLock(destination->mutex);
                    destination->queue.push_back(file);
                    if (last) destination->noMoreFiles = true;
                    destination->queued.notify_all();
                }
                if (last) admissionChanged_.notify_all();
            }
            readFile(stop, *file);
        }
    }

    void readFile(const std::stop_token& stop, FileInFlight& file) {
        const SourceFile& listed = files_[file.index];
        const std::string path = (source_ / listed.relativePath).string();
        Xxh64 hash;
        std::uint64_t bytesRead = 0;
        bool failed = false;
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) {
            failures_.add(posixText("cannot open", path, errno));
            failed = true;
        }
        while (!failed) {
            {
                std::unique_lock lock(file.mutex);
                if (!file.changed.wait(lock, stop, [&file] { return file.readAhead() < ringDepth; })) return;
                // Nothing more read would be written anywhere.
                if (file.slowestWriter() == writerDone) {
                    failed = true;
                    break;
                }
            }
            // Read to the size listed, then once more to see the end; a file of another size by
            // then has changed, as the driver would say.
            const std::uint64_t remaining = listed.size - bytesRead;
            auto chunk = std::make_shared<Chunk>();
            chunk->size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunkSize));
            unsigned char probe = 0;
            if (chunk->size > 0) chunk->bytes = std::make_unique_for_overwrite<unsigned char[]>(chunk->size);
            const ssize_t got = chunk->size > 0 ? readFull(fd.get(), chunk->bytes.get(), chunk->size)
                                                : readFull(fd.get(), &probe, 1);
            if (got < 0) {
                failures_.add(posixText("cannot read", path, errno));
                failed = true;
            } else if (chunk->size == 0 && got > 0) {
                failures_.add(path + ": grew while it was read");
                failed = true;
            } else if (static_cast<std::size_t>(got) < chunk->size) {
                failures_.add(path + ": shrank while it was read");
                failed = true;
            }
            if (failed || chunk->size == 0) break;
            hash.update(chunk->bytes.get(), chunk->size);
            bytesRead += chunk->size;
            std::lock_guard lock(file.mutex);
            file.chunks.push_back(std::move(chunk));
            file.changed.notify_all();
        }
        std::lock_guard lock(file.mutex);
        file.readDone = true;
        file.readFailed = failed;
        file.sourceHash = hash.digest();
        file.bytesRead = bytesRead;
        file.changed.notify_all();
    }

    void writeCopies(const std::stop_token& stop, std::size_t d) {
        Destination& destination = *destinations_[d];
        for (;;) {
            std::shared_ptr<FileInFlight> file;
            {
                std::unique_lock lock(destination.mutex);
                if (!destination.queued.wait(lock, stop, [&destination] {
                        return !destination.queue.empty() || destination.noMoreFiles;
                    }))
                    return;
                if (destination.queue.empty()) return;
                file = std::move(destination.queue.front());
                destination.queue.pop_front();
            }
            const bool written = writeCopy(stop, d, *file);
            if (stop.stop_requested()) return;
            {
                std::lock_guard lock(destination.mutex);
                destination.states[file->index] = written ? CopyState::written : CopyState::failed;
                destination.settled.notify_all();
            }
            bool fileLetGo = false;
            {
                std::lock_guard lock(file->mutex);
                file->written[d] = writerDone;
                file->releaseWrittenChunks();
                fileLetGo = --file->writersLeft == 0;
                file->changed.notify_all();
            }
            if (fileLetGo) {
                std::lock_guard lock(admissionMutex_);
                --filesHeld_;
                admissionChanged_.notify_all();
            }
        }
    }

    // Writes, hashes and flushes one copy's temporary; whether it matches the source. A temporary
    // that does not is removed.
    bool writeCopy(const std::stop_token& stop, std::size_t d, FileInFlight& file) {
        const fs::path finalPath = destinations_[d]->root / files_[file.index].relativePath;
        const std::string temporary = temporaryOf(finalPath);
        ::unlink(temporary.c_str());
        // O_EXCL and O_NOFOLLOW, as the driver opens its temporaries: a link planted at the name is
        // never written through.
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            failures_.add(posixText("cannot create", temporary, errno));
            return false;
        }
        TemporaryGuard guard(temporary);
        Xxh64 hash;
        std::uint64_t bytesWritten = 0;
        for (std::size_t k = 0;; ++k) {
            std::shared_ptr<const Chunk> chunk;
            {
                std::unique_lock lock(file.mutex);
                if (!file.changed.wait(lock, stop, [&] { return k < file.chunks.size() || file.readDone; }))
                    return false;
                if (k == file.chunks.size()) break;
                chunk = file.chunks[k];
            }
            if (!writeFull(fd.get(), chunk->bytes.get(), chunk->size)) {
                failures_.add(posixText("cannot write", temporary, errno));
                return false;
            }
            hash.update(chunk->bytes.get(), chunk->size);
            bytesWritten += chunk->size;
            chunk.reset();
            std::lock_guard lock(file.mutex);
            file.written[d] = k + 1;
            file.releaseWrittenChunks();
            file.changed.notify_all();
        }
        std::uint64_t sourceHash = 0;
        std::uint64_t bytesRead = 0;
        {
            std::lock_guard lock(file.mutex);
            if (file.readFailed) return false;  // the reader said why
            sourceHash = file.sourceHash;
            bytesRead = file.bytesRead;
        }
        if (!groupFlush && !flushFile(fd.get())) {
            failures_.add(posixText("cannot flush", temporary, errno));
            return false;
        }
        if (bytesWritten != bytesRead || hash.digest() != sourceHash) {
            failures_.add(finalPath.string() + ": the copy does not match the source");
            return false;
        }
        guard.keep();
        return true;
    }

    // The renamed copies of a group and the folders they went into.
    using Renamed = std::pair<std::vector<std::size_t>, std::set<std::string>>;

    // Renames the written copies in listing order, as soon as each one's turn comes, and counts
    // them once their folders are flushed.
    void commitCopies(const std::stop_token& stop, std::size_t d) {
        Destination& destination = *destinations_[d];
        std::size_t next = 0;
        Renamed previous;  // --chained: the group renamed last, not counted yet
        while (next < files_.size()) {
            std::vector<CopyState> turn;  // the files from `next` on that are settled, in order
            {
                std::unique_lock lock(destination.mutex);
                if (!destination.settled.wait(
                        lock, stop, [&] { return destination.states[next] != CopyState::pending; }))
                    return;
                for (std::size_t i = next; i < files_.size() && destination.states[i] != CopyState::pending; ++i) {
                    if (groupFlush && turn.size() == groupLimit) break;
                    turn.push_back(destination.states[i]);
                }
            }
            if (chained) {
                // This syncfs makes the previous group's renames durable too: it counts now.
                const bool synced = flushGroup(destination, next, turn);
                countCopies(destination, previous.first,
                            synced ? std::set<std::string>() : flushFolders(destination, previous));
            } else if (groupFlush) {
                flushGroup(destination, next, turn);
            }
            std::vector<std::size_t> renamed;
            std::set<std::string> folders;
            for (std::size_t i = next; i < next + turn.size(); ++i) {
                if (turn[i - next] != CopyState::written) continue;
                const fs::path finalPath = destination.root / files_[i].relativePath;
                const std::string temporary = temporaryOf(finalPath);
                if (::rename(temporary.c_str(), finalPath.c_str()) != 0) {
                    failures_.add(posixText("cannot rename", temporary, errno));
                    ::unlink(temporary.c_str());
                    continue;
                }
                renamed.push_back(i);
                folders.insert(finalPath.parent_path().string());
            }
            next += turn.size();
            if (chained) {
                previous = {std::move(renamed), std::move(folders)};
                continue;
            }
            countCopies(destination, renamed, flushFolders(destination, {renamed, folders}));
        }
        if (chained && !previous.first.empty()) {
            // The last group's renames: one syncfs of their own.
            Fd root(::open(destination.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!root || ::syncfs(root.get()) != 0) {
                countCopies(destination, previous.first, flushFolders(destination, previous));
                return;
            }
            countCopies(destination, previous.first, {});
        }
    }

    // Flushes each folder of `renamed` on its own; the folders that could not be flushed.
    std::set<std::string> flushFolders(Destination&, const Renamed& renamed) {
        std::set<std::string> unflushed;
        for (const std::string& folder : renamed.second) {
            std::string problem;
            if (!flushFolder(folder, problem)) {
                failures_.add(problem);
                unflushed.insert(folder);
            }
        }
        return unflushed;
    }

    // Counts the copies of `renamed` but those in a folder of `unflushed`.
    void countCopies(Destination& destination, const std::vector<std::size_t>& renamed,
                     const std::set<std::string>& unflushed) {
        for (const std::size_t i : renamed) {
            const fs::path finalPath = destination.root / files_[i].relativePath;
            if (unflushed.count(finalPath.parent_path().string()) != 0) continue;
            ++destination.filesCounted;
            destination.bytesCounted += files_[i].size;
        }
    }

    // Makes the group's written temporaries durable with one syncfs; where it fails, each one is
    // fsync'd on its own, and one that fails is removed and marked failed. Whether the syncfs
    // succeeded (--chained asks even for a group with nothing written: it carries the renames).
    bool flushGroup(Destination& destination, std::size_t first, std::vector<CopyState>& turn) {
        if (!chained && std::find(turn.begin(), turn.end(), CopyState::written) == turn.end()) return true;
        Fd root(::open(destination.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root && ::syncfs(root.get()) == 0) return true;
        for (std::size_t i = first; i < first + turn.size(); ++i) {
            if (turn[i - first] != CopyState::written) continue;
            const std::string temporary = temporaryOf(destination.root / files_[i].relativePath);
            Fd fd(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (fd && flushFile(fd.get())) continue;
            failures_.add(posixText("cannot flush", temporary, errno));
            ::unlink(temporary.c_str());
            turn[i - first] = CopyState::failed;
        }
        return false;
    }

    const fs::path source_;
    const std::vector<SourceFile> files_;
    std::vector<std::unique_ptr<Destination>> destinations_;
    Failures failures_;
    std::mutex admissionMutex_;
    std::condition_variable_any admissionChanged_;
    std::size_t nextFile_ = 0;   // the next file to admit
    std::size_t filesHeld_ = 0;  // admitted files some writer is not yet done with
    // Last, so that on an early way out every thread is stopped and joined before what it uses goes.
    std::vector<std::jthread> threads_;
};

// Every regular file under `source`, in listing order; false when the tree cannot be read.
bool listSource(const fs::path& source, std::vector<SourceFile>& files) {
    std::error_code ec;
    fs::recursive_directory_iterator it(source, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_regular_file(status)) continue;
        const std::uint64_t size = it->file_size(ec);
        if (ec) break;
        files.push_back({it->path().lexically_relative(source).string(), size});
    }
    if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", source.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.relativePath < b.relativePath; });
    return true;
}

bool makeFolders(const std::vector<SourceFile>& files, const std::vector<std::string>& roots) {
    std::set<fs::path> folders;
    for (const SourceFile& file : files) folders.insert(fs::path(file.relativePath).parent_path());
    for (const std::string& root : roots) {
        for (const fs::path& folder : folders) {
            std::error_code ec;
            fs::create_directories(fs::path(root) / folder, ec);
            if (ec) {
                std::fprintf(stderr, "cannot make %s: %s\n", (fs::path(root) / folder).c_str(), ec.message().c_str());
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--group") == 0 || std::strcmp(argv[1], "--chained") == 0)) {
        groupFlush = true;
        chained = std::strcmp(argv[1], "--chained") == 0;
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: tallyport-durable-floor [--group | --chained] SOURCE_DIR DEST_DIR [DEST_DIR ...]\n");
        return 64;
    }
    const fs::path source = argv[1];
    const std::vector<std::string> roots(argv + 2, argv + argc);
    std::vector<SourceFile> files;
    if (!listSource(source, files) || !makeFolders(files, roots)) return 1;

    DurableCopy copy(source, std::move(files), roots);
    const bool allCounted = copy.run();
    std::printf("%zu files, %llu bytes, to %zu destinations\n", copy.filesCounted(),
                static_cast<unsigned long long>(copy.bytesCounted()), roots.size());
    return allCounted ? 0 : 1;
}
