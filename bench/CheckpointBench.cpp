// One checkpoint save (encode, write, flush, rename) and one resume load, for jobs of 1,000 to
// 50,000 files. A job saves every tenth file, so a save's cost times a tenth of the file count
// is what the checkpoint adds to a whole job. Also the source identity's digest of a listing.
#include "Tallyport/engine/destination/Checkpoint.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace tallyport;

struct Maps {
    std::map<std::string, std::string> files, stamps;
    std::map<std::string, FileProof> proofs;
};

Maps maps(std::int64_t count) {
    Maps m;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string rel = "DCIM/100CANON/CLIP" + std::to_string(i) + ".MOV";
        m.files[rel] = "ok";
        m.stamps[rel] = "123456789:1700000000000000";
        m.proofs[rel] = FileProof{"0123456789abcdef", "0123456789abcdef", "checksum"};
    }
    return m;
}

const SourceIdentity identity{{"/media/card"}, {"1234-ABCD"}, std::string(64, 'a'), 0};

std::string folder() {
    static const std::string path = [] {
        auto p = std::filesystem::temp_directory_path() / "tallyport-checkpoint-bench";
        std::filesystem::create_directories(p);
        return p.string();
    }();
    return path;
}

void save(benchmark::State& state) {
    const Maps m = maps(state.range(0));
    for (auto _ : state) {
        auto error = CheckpointStore::save(folder(), "Job", "xxhash64", identity, m.files, m.stamps, m.proofs, false);
        if (error) state.SkipWithError(error->description().c_str());
    }
}

void load(benchmark::State& state) {
    const Maps m = maps(state.range(0));
    if (CheckpointStore::save(folder(), "Job", "xxhash64", identity, m.files, m.stamps, m.proofs, false)) {
        state.SkipWithError("the checkpoint to load could not be written");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(CheckpointStore::loadValidated(folder(), "Job", "xxhash64", identity));
    }
}

// The source identity's digest, computed once at every job start.
void manifestDigest(benchmark::State& state) {
    std::vector<FileEntry> files;
    for (std::int64_t i = state.range(0); i > 0; --i) {
        const std::string rel = "DCIM/100CANON/CLIP" + std::to_string(i) + ".MOV";
        files.push_back(FileEntry{"/media/card/" + rel, rel, 123456789, 1700000000000000 + i});
    }
    for (auto _ : state) benchmark::DoNotOptimize(SourceIdentity::manifestDigestOf(files));
}

BENCHMARK(manifestDigest)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(save)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(load)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
