#pragma once

// Motion evidence of a clip, without decoding any motion data: gyro hints among its exiftool
// tags, gyro logs and a Gyroflow project beside it, and the statistics of a Gyroflow CSV log.

#include "kivo-metadata-core/src/model.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::motion {

struct Embedded {
    std::string kind;  // "stream", "vendor group" or "tag"
    std::string evidence;
    std::string confidence = "hint";
};

struct External {
    std::string path;
    std::string kind;  // "Gyroflow CSV" or "Betaflight blackbox"
};

struct GyroProject {
    std::string path;
    bool valid_json = false;
    bool has_videofile = false;
    bool has_sync = false;
    bool has_lens = false;
    std::vector<std::string> keys;  // at most 12, in byte order
};

struct GyroLog {
    std::string path;
    std::string kind = "GCSV";
    std::uint64_t samples = 0;
    double rate_hz = 0;
    double duration_s = 0;
    std::string vendor;
};

struct Motion {
    std::vector<Embedded> embedded;
    std::vector<External> external;
    std::optional<GyroProject> project;
    std::optional<GyroLog> gyro;
    bool ready = false;
    std::vector<std::string> notes;
};

// The motion logs (".gcsv", ".bbl", ".bfl", any case) of each folder, in listing order, listed
// once per scan: a card of a thousand clips in one folder is listed once rather than once a clip.
class SideFileListings {
public:
    const std::vector<std::string>& names_in(const std::string& folder);

private:
    std::map<std::string, std::vector<std::string>> folders_;
};

// Never fails: whatever cannot be read shrinks the evidence. Without `listings` the clip's folder
// is listed for this call alone.
Motion detect(const std::string& path, const std::vector<model::RawTag>& tags, SideFileListings* listings = nullptr);

// A Gyroflow CSV read line by line, so memory stays flat whatever its size. `path` is only
// reported. Nothing when any rule of the format is broken.
std::optional<GyroLog> parse_gcsv(int fd, const std::string& path);
std::optional<GyroLog> parse_gcsv(const std::string& path);

// A project read through a streaming parser that keeps only what GyroProject needs.
GyroProject read_project(int fd, const std::string& path);

nlohmann::json to_json(const Motion& motion);

}  // namespace kivo::motion
