// Hash throughput over one 256 MiB buffer: our XXH64 beside libxxhash's in the same run, and
// each OpenSSL digest. Ends with the ratio of our XXH64's time to libxxhash's.
#include "Tallyport/core/IncrementalHasher.h"
#include "Tallyport/core/XXHash64.h"

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// 256 << 20 is 268,435,456 bytes, a multiple of 8, so the 8-byte fill in buffer() leaves no tail
// unwritten.
constexpr std::size_t kBufferSize = std::size_t{256} << 20;

// Built once, on the first call, and then shared read-only by every benchmark. The fixed seed
// gives the same bytes on each run.
const std::vector<unsigned char>& buffer() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(kBufferSize);
        std::mt19937_64 gen(42);
        for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
            const auto v = gen();
            std::copy_n(reinterpret_cast<const unsigned char*>(&v), 8, b.data() + i);
        }
        return b;
    }();
    return bytes;
}

void libxxhashXXH64(benchmark::State& state) {
    const auto& b = buffer();
    // The third argument is the seed. DoNotOptimize keeps the result in use, so the compiler
    // cannot drop the call.
    for (auto _ : state) benchmark::DoNotOptimize(XXH64(b.data(), b.size(), 0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

void oursXXH64(benchmark::State& state) {
    const auto& b = buffer();
    for (auto _ : state) {
        // A new hasher per iteration starts each digest from a fresh state; its construction is
        // part of the measured time.
        tallyport::XXHash64 h;
        h.update(b.data(), b.size());
        benchmark::DoNotOptimize(h.digest());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

// As the copier feeds it: one chunk per read (the default chunk is 4 MiB).
void oursXXH64In4MiBChunks(benchmark::State& state) {
    const auto& b = buffer();
    const std::size_t chunk = std::size_t{4} << 20;
    for (auto _ : state) {
        tallyport::XXHash64 h;
        // 256 MiB in 4 MiB steps makes 64 updates per digest. The min would shorten the last one
        // if the size were not a multiple of the chunk.
        for (std::size_t at = 0; at < b.size(); at += chunk) h.update(b.data() + at, std::min(chunk, b.size() - at));
        benchmark::DoNotOptimize(h.digest());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

void opensslDigest(benchmark::State& state, tallyport::VerificationModel model) {
    const auto& b = buffer();
    for (auto _ : state) {
        tallyport::IncrementalHasher h(model);
        h.update(b.data(), b.size());
        benchmark::DoNotOptimize(h.finalizeHex());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

// Keeps every repetition's time per iteration so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so a saved run reads cleanly.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    // The base call prints the table. Repetitions also yield aggregate runs such as mean and
    // stddev; the run_type test keeps those out of the samples.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
    }
    // Keyed by the bare function name, without suffixes such as the repetition count, so main can
    // look a benchmark up by its function's name.
    std::map<std::string, std::vector<double>> times;
};

// Takes a copy because it sorts. Seven values give index 3, the true middle; an even count gives
// the upper of the middle two. Empty input gives 0, which main reads as "did not run".
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

BENCHMARK(libxxhashXXH64)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(oursXXH64)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(oursXXH64In4MiBChunks)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK_CAPTURE(opensslDigest, md5, tallyport::VerificationModel::md5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opensslDigest, sha1, tallyport::VerificationModel::sha1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opensslDigest, sha256, tallyport::VerificationModel::sha256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opensslDigest, sha512, tallyport::VerificationModel::sha512)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Initialize removes the flags it knows from argv, so whatever is left is reported as
    // unrecognised and ends the run.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    buffer();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // A benchmark excluded by a filter has no entry; operator[] then adds an empty one, its median
    // is 0 and no ratio is printed.
    const double theirs = median(reporter.times["libxxhashXXH64"]);
    for (const char* ours : {"oursXXH64", "oursXXH64In4MiBChunks"}) {
        // Both times must be in the same unit, here milliseconds, for the ratio to hold: 30
        // against 25 prints 1.200, meaning ours took 20% longer.
        const double mine = median(reporter.times[ours]);
        if (theirs > 0 && mine > 0)
            std::printf("XXH64 time ratio %s / libxxhash (median of repetitions): %.3f\n", ours, mine / theirs);
    }
    return 0;
}
