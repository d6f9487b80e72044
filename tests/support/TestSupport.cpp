/*
 * Keeps a test process's files in one throwaway root and offers helpers for whole files and
 * repeatable bytes. enterPrivateRoot sets the shared root path that each TempDir builds on, so it
 * has to run before the first one is made: with that path still empty, a TempDir would land in the
 * working directory.
 */
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {
std::atomic<unsigned> counter{0};
std::filesystem::path rootPath;
}  // namespace

const std::filesystem::path& testRoot() { return rootPath; }

bool enterPrivateRoot(const std::string& prefix) {
    namespace fs = std::filesystem;
    // mkdtemp overwrites the X's in this buffer, which then holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) return false;
    rootPath = pattern;
    const fs::path home = rootPath / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    return true;
}

void removePrivateRoot() {
    std::error_code ec;
    std::filesystem::remove_all(rootPath, ec);
}

TempDir::TempDir() {
    path_ = testRoot() / ("t" + std::to_string(counter.fetch_add(1)));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // A failed removal is ignored here, as an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string patternBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    std::size_t i = 0;
    // Each draw fills eight bytes, lowest first whatever the machine's byte order; the tail takes
    // one draw per byte. Size 11 uses one draw for bytes 0 to 7 and three more for 8 to 10, so it
    // is not a prefix of size 16.
    while (i + 8 <= size) {
        const auto v = gen();
        for (int b = 0; b < 8; ++b) out[i++] = static_cast<char>((v >> (8 * b)) & 0xff);
    }
    while (i < size) out[i++] = static_cast<char>(gen() & 0xff);
    return out;
}

}  // namespace testsupport
