// The fan-out copier as a whole process, on one file (2 GiB unless told otherwise), with the
// destinations once on this machine's disk and once on tmpfs, to 1, 2 and 3 destinations, with
// xxhash64 and sha1, without and with read-back. Beside it in the same run:
//   (a) what a user does by hand: cp to each destination, sync, then xxhsum/sha1sum over the
//       source and every copy;
//   (b) the ceiling: a one-read copy of this program's own that does not hash (one reader,
//       one writer thread per destination, fsync of every copy, rename).
// Every time is printed with its ratio to (b), and the peak resident memory of the run.
//
//   tallyport-fanout-bench [--disk DIR] [--tmpfs DIR] [--size-mib N] [--chunk-mib N]
//                          [--only disk|tmpfs] [--no-reference-a] [--repeat N]
//
// Each run is repeated (3 times unless told otherwise) and its median time is shown, with the
// highest peak memory of its repetitions.
// DIR defaults: the disk folder is /var/tmp, the tmpfs folder /dev/shm. The source file lives on
// the tmpfs folder when it has room (so that both runs read it from memory, as from a fast card),
// else on the disk folder. The free space needed is checked before anything is written.
#include "Tallyport/core/Tokens.h"
#include "Tallyport/disk/BoundedChunkQueue.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "platform/Fd.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string disk = "/var/tmp";
    std::string tmpfs = "/dev/shm";
    std::uint64_t sizeMiB = 2048;
    std::size_t chunkMiB = 8;
    std::string only;
    bool referenceA = true;
    int repeat = 3;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: tallyport-fanout-bench [--disk DIR] [--tmpfs DIR] [--size-mib N] [--chunk-mib N]\n"
                 "                              [--only disk|tmpfs] [--no-reference-a] [--repeat N]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--disk") o.disk = value();
        else if (a == "--tmpfs") o.tmpfs = value();
        else if (a == "--size-mib") o.sizeMiB = std::stoull(value());
        else if (a == "--chunk-mib") o.chunkMiB = std::stoul(value());
        else if (a == "--only") o.only = value();
        else if (a == "--no-reference-a") o.referenceA = false;
        else if (a == "--repeat") o.repeat = std::stoi(value());
        else usage();
    }
    if (o.sizeMiB == 0 || o.chunkMiB == 0 || o.repeat < 1 || (!o.only.empty() && o.only != "disk" && o.only != "tmpfs")) usage();
    return o;
}

std::uint64_t freeBytes(const std::string& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Peak resident memory since the last reset, in MiB. Writing "5" to clear_refs resets the peak.
void resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
long peakRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

// The largest peak resident memory of the children run since the last reset, in MiB.
long childPeakMiB = 0;

// Runs a program from an argument vector and waits; false when it did not exit with 0.
bool runProgram(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The hash tools print their sums, and progress on standard error; neither is wanted here.
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    childPeakMiB = std::max(childPeakMiB, usage.ru_maxrss / 1024);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void makeSource(const std::string& path, std::uint64_t size) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::vector<std::uint64_t> block((8u << 20) / 8);
    std::mt19937_64 gen(2026);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& v : block) v = gen();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, block.size() * 8));
        if (platform::writeFull(fd.get(), block.data(), n).error != 0) {
            std::perror("write source");
            std::exit(1);
        }
        written += n;
    }
    ::fsync(fd.get());
}

// (b): one read, N writes, fsync and rename of every copy; no hashing.
bool ceilingCopy(const std::string& source, const std::vector<std::string>& destinations, std::size_t chunk) {
    platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    std::vector<std::unique_ptr<BoundedChunkQueue>> queues;
    for (std::size_t i = 0; i < destinations.size(); ++i) queues.push_back(std::make_unique<BoundedChunkQueue>(3));
    std::vector<int> ok(destinations.size(), 0);
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        writers.emplace_back([&, i] {
            const std::string temporary = PartialFile::path(destinations[i]);
            ::unlink(temporary.c_str());
            platform::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            bool good = out.valid();
            while (Chunk c = queues[i]->pop())
                if (good && platform::writeFull(out.get(), c->bytes().data(), c->size()).error != 0) good = false;
            if (good && ::fsync(out.get()) != 0) good = false;
            out.close();
            if (good && ::rename(temporary.c_str(), destinations[i].c_str()) != 0) good = false;
            ok[i] = good;
        });
    }
    // A small pool, as any sensible copier would have.
    std::mutex poolMutex;
    std::vector<std::unique_ptr<std::uint8_t[]>> pool;
    auto recycle = [&](std::unique_ptr<std::uint8_t[]> b) {
        std::lock_guard lock(poolMutex);
        pool.push_back(std::move(b));
    };
    for (;;) {
        std::unique_ptr<std::uint8_t[]> buffer;
        {
            std::lock_guard lock(poolMutex);
            if (!pool.empty()) {
                buffer = std::move(pool.back());
                pool.pop_back();
            }
        }
        if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
        const platform::IoResult got = platform::readFull(in.get(), buffer.get(), chunk);
        if (got.error != 0 || got.bytes == 0) break;
        Chunk c = std::make_shared<const ChunkBytes>(std::move(buffer), got.bytes, recycle);
        for (auto& q : queues) q->push(c);
    }
    for (auto& q : queues) q->finish();
    for (auto& w : writers) w.join();
    for (int good : ok)
        if (!good) return false;
    return true;
}

// (a): cp to each destination, sync, then the hash tool over the source and every copy.
bool byHand(const std::string& source, const std::vector<std::string>& destinations, const char* hashTool) {
    for (const auto& d : destinations)
        if (!runProgram({"cp", source, d}, false)) return false;
    if (!runProgram({"sync"}, false)) return false;
    std::vector<std::string> args{hashTool};
    if (std::string(hashTool) == "xxhsum") args.push_back("-H64");
    args.push_back(source);
    for (const auto& d : destinations) args.push_back(d);
    return runProgram(args, true);
}

bool copier(const std::string& source, const std::vector<std::string>& destinations, std::size_t chunk,
            VerificationModel model, bool readBack, std::int64_t size) {
    auto cancel = std::make_shared<CancelToken>();
    auto pause = std::make_shared<PauseToken>();
    FanOutCopier c(source, destinations, chunk, 3, model, cancel, pause, size, readBack);
    const FanOutResult result = c.run([](std::int64_t) {});
    for (const auto& [path, outcome] : result.outcomes)
        if (!outcome.isSuccess()) {
            std::fprintf(stderr, "copier: %s not accepted: %s\n", path.c_str(),
                         outcome.isMismatch() ? outcome.reason().c_str() : outcome.error().description().c_str());
            return false;
        }
    return true;
}

struct Row {
    std::string name;
    double seconds = 0;
    long rssMiB = -1;
    bool ok = false;
};

Row measureOnce(const std::string& name, const std::function<bool()>& body, const std::vector<std::string>& cleanup) {
    for (const auto& p : cleanup) ::unlink(p.c_str());
    ::sync();
    resetPeakRss();
    childPeakMiB = 0;
    const auto start = Clock::now();
    Row row{name, 0, -1, body()};
    row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // For the by-hand reference, the largest of its programs; else this process.
    row.rssMiB = childPeakMiB > 0 ? childPeakMiB : peakRssMiB();
    for (const auto& p : cleanup) ::unlink(p.c_str());
    return row;
}

Row measure(const std::string& name, const std::function<bool()>& body, const std::vector<std::string>& cleanup,
            int repeat) {
    std::vector<Row> runs;
    for (int i = 0; i < repeat; ++i) runs.push_back(measureOnce(name, body, cleanup));
    std::sort(runs.begin(), runs.end(), [](const Row& a, const Row& b) { return a.seconds < b.seconds; });
    Row median = runs[runs.size() / 2];
    for (const Row& r : runs) {
        median.rssMiB = std::max(median.rssMiB, r.rssMiB);
        median.ok = median.ok && r.ok;
    }
    return median;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void runLocation(const std::string& label, const std::string& root, const std::string& source, const Options& o) {
    const std::uint64_t size = o.sizeMiB << 20;
    const std::size_t chunk = o.chunkMiB << 20;
    std::printf("\n== destinations on %s (%s), %s file, %zu MiB chunks, median of %d; load average %s ==\n",
                label.c_str(), root.c_str(), mib(size).c_str(), o.chunkMiB, o.repeat, loadAverage().c_str());
    std::printf("%-4s %-34s %9s %9s %10s %9s\n", "dest", "run", "seconds", "MiB/s", "ratio/(b)", "peak RSS");
    for (int n = 1; n <= 3; ++n) {
        std::vector<std::string> destinations;
        for (int i = 0; i < n; ++i) {
            const std::string folder = root + "/dest" + std::to_string(i + 1);
            fs::create_directories(folder);
            destinations.push_back(folder + "/clip.mov");
        }
        std::vector<Row> rows;
        rows.push_back(measure("(b) one read, no hash", [&] { return ceilingCopy(source, destinations, chunk); },
                               destinations, o.repeat));
        if (o.referenceA) {
            rows.push_back(measure("(a) cp + sync + xxhsum -H64", [&] { return byHand(source, destinations, "xxhsum"); },
                                   destinations, o.repeat));
            rows.push_back(measure("(a) cp + sync + sha1sum", [&] { return byHand(source, destinations, "sha1sum"); },
                                   destinations, o.repeat));
        }
        for (const auto model : {VerificationModel::xxhash64, VerificationModel::sha1})
            for (const bool readBack : {false, true}) {
                const std::string name = std::string("copier ") +
                                         (model == VerificationModel::xxhash64 ? "xxhash64" : "sha1") +
                                         (readBack ? " + read-back" : "");
                rows.push_back(measure(
                    name,
                    [&] { return copier(source, destinations, chunk, model, readBack, static_cast<std::int64_t>(size)); },
                    destinations, o.repeat));
            }
        const double ceiling = rows.front().seconds;
        for (const Row& r : rows) {
            std::printf("%-4d %-34s %9.2f %9.0f %10.2f %6ld MiB%s\n", n, r.name.c_str(), r.seconds,
                        static_cast<double>(size >> 20) * n / r.seconds, r.seconds / ceiling, r.rssMiB,
                        r.ok ? "" : "  FAILED");
        }
        for (const auto& d : destinations) ::unlink(d.c_str());
        for (int i = 0; i < n; ++i) fs::remove(root + "/dest" + std::to_string(i + 1));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // Chunk buffers are then always mapped and unmapped, never kept in the heap after a run, so
    // each run's peak memory is its own and not what earlier runs left behind.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const std::uint64_t size = o.sizeMiB << 20;
    const std::uint64_t margin = 256ull << 20;
    const bool doDisk = o.only.empty() || o.only == "disk";
    const bool doTmpfs = o.only.empty() || o.only == "tmpfs";

    const std::string diskRoot = o.disk + "/tallyport-fanout-bench-" + std::to_string(::getpid());
    const std::string tmpfsRoot = o.tmpfs + "/tallyport-fanout-bench-" + std::to_string(::getpid());

    // Up to three copies at once, plus the source where it lives.
    const std::uint64_t copies = 3 * size;
    const bool sourceOnTmpfs = freeBytes(o.tmpfs) >= (doTmpfs ? copies : 0) + size + margin;
    const std::uint64_t needTmpfs = (doTmpfs ? copies : 0) + (sourceOnTmpfs ? size : 0) + margin;
    const std::uint64_t needDisk = (doDisk ? copies : 0) + (sourceOnTmpfs ? 0 : size) + margin;
    bool enough = true;
    if ((doTmpfs || sourceOnTmpfs) && freeBytes(o.tmpfs) < needTmpfs) {
        std::fprintf(stderr, "Not enough free space in %s: the benchmark needs %s, %s are free.\n", o.tmpfs.c_str(),
                     mib(needTmpfs).c_str(), mib(freeBytes(o.tmpfs)).c_str());
        enough = false;
    }
    if ((doDisk || !sourceOnTmpfs) && freeBytes(o.disk) < needDisk) {
        std::fprintf(stderr, "Not enough free space in %s: the benchmark needs %s, %s are free.\n", o.disk.c_str(),
                     mib(needDisk).c_str(), mib(freeBytes(o.disk)).c_str());
        enough = false;
    }
    if (!enough) {
        std::fprintf(stderr, "Free some space, or pass a smaller --size-mib or other --disk/--tmpfs folders.\n");
        return 1;
    }

    if (doDisk || !sourceOnTmpfs) fs::create_directories(diskRoot);
    if (doTmpfs || sourceOnTmpfs) fs::create_directories(tmpfsRoot);
    const std::string source = (sourceOnTmpfs ? tmpfsRoot : diskRoot) + "/source.mov";
    std::printf("Making the %s source file %s ...\n", mib(size).c_str(), source.c_str());
    std::fflush(stdout);
    makeSource(source, size);
    std::printf("CPU threads: %u\n", std::thread::hardware_concurrency());

    if (doDisk) runLocation("disk", diskRoot, source, o);
    if (doTmpfs) runLocation("tmpfs", tmpfsRoot, source, o);

    // Peak memory against file size: the same copy (3 destinations, xxhash64, read-back) of the
    // file and of one an eighth its size.
    {
        const std::string root = doTmpfs ? tmpfsRoot : diskRoot;
        const std::string small = (sourceOnTmpfs ? tmpfsRoot : diskRoot) + "/small.mov";
        makeSource(small, size / 8);
        std::vector<std::string> destinations;
        for (int i = 0; i < 3; ++i) {
            fs::create_directories(root + "/mem" + std::to_string(i + 1));
            destinations.push_back(root + "/mem" + std::to_string(i + 1) + "/clip.mov");
        }
        const std::size_t chunk = o.chunkMiB << 20;
        const Row big = measure("", [&] {
            return copier(source, destinations, chunk, VerificationModel::xxhash64, true, static_cast<std::int64_t>(size));
        }, destinations, 1);
        const Row little = measure("", [&] {
            return copier(small, destinations, chunk, VerificationModel::xxhash64, true,
                          static_cast<std::int64_t>(size / 8));
        }, destinations, 1);
        std::printf("\npeak memory of the copier (3 destinations, xxhash64 + read-back): %s file %ld MiB, "
                    "%s file %ld MiB\n", mib(size).c_str(), big.rssMiB, mib(size / 8).c_str(), little.rssMiB);
        ::unlink(small.c_str());
    }

    std::printf("\nload average at the end: %s\n", loadAverage().c_str());
    ::unlink(source.c_str());
    std::error_code ec;
    fs::remove_all(diskRoot, ec);
    fs::remove_all(tmpfsRoot, ec);
    return 0;
}
