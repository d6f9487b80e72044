#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh folder under the test run's private temporary root, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The temporary root that the test main made for this process; HOME and the XDG folders point into it.
const std::filesystem::path& testRoot();
// Makes this process's private root ("<tmp>/<prefix>-XXXXXX") and points HOME and the XDG folders
// into it; false when it cannot be made. Test mains call it first.
bool enterPrivateRoot(const std::string& prefix);
// Removes the private root; test mains call it last.
void removePrivateRoot();

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// Bytes of a fixed pseudo-random pattern, the same for the same seed.
std::string patternBytes(std::size_t size, unsigned seed = 1);

}  // namespace testsupport
