#pragma once

#include "Tallyport/core/ReportRow.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyport {

// Technical facts of one clip for the delivery report's media line; every field optional.
struct MediaMetadata {
    std::optional<double> durationSeconds;   // finite and > 0
    std::optional<std::string> videoCodec;   // first video track
    std::optional<int> width;                // displayed size (after the track's rotation);
    std::optional<int> height;               // both present (> 0) or both absent
    std::optional<double> frameRate;         // > 0
    std::optional<std::string> audioCodec;   // first audio track
    std::optional<int> audioChannels;
    std::optional<double> audioSampleRate;   // hertz
    std::optional<std::string> timecode;     // start timecode "HH:MM:SS:FF"
    std::optional<std::string> cameraModel;
    std::optional<std::string> reelName;

    bool operator==(const MediaMetadata&) const = default;

    // "3840×2160" when both dimensions are known and > 0.
    std::optional<std::string> resolutionText() const;
};

// Reads clips with FFmpeg's libavformat. Stateless; callable from any thread.
class MediaInspector {
public:
    MediaInspector() = delete;

    // What can be read of the file, or nothing when it shows no media at all (not a media
    // file, unreadable, damaged beyond its header). Never fails; writes nothing.
    static std::optional<MediaMetadata> probe(const std::string& path);

    // Whether the file's name (the last component of `path`) ends in the extension of a clip or a
    // sound file: a container the probe reads, or a clip the cards bring. Case-blind. A probe of
    // anything else costs the same few milliseconds and gives nothing, so report rows are probed
    // only when this holds.
    static bool looksLikeMedia(std::string_view path);

    // How many probes this process has started (files opened for `probe`).
    static std::uint64_t probesStarted();

    // The display name of a four-character codec code (first character in the most significant
    // byte): the known ProRes, H.264, HEVC, AAC, ALAC and PCM names, else the code's text, else
    // "necunoscut".
    static std::string codecName(std::uint32_t fourCharCode);

    // The start timecode of a timecode sample: the 24-bit frame number in bytes 1…3 counted at
    // `quanta` frames a second; a drop-frame count at 30 or 60 is counted as drop-frame. Written
    // "HH:MM:SS:FF", hours not wrapped. Nothing for a quanta of 0 or fewer than 4 bytes.
    static std::optional<std::string> timecodeText(const unsigned char* sample, std::size_t length, unsigned quanta,
                                                   bool dropFrame);
};

// The line a report shows under a clip's row: what a probe of the copy at `row.destPath` finds of
// its picture size, frame rate, video codec, start timecode and audio channels, in that order.
// Nothing for a copy whose name is not a clip's or a sound's (it is not probed), or when the probe
// finds none of them.
std::optional<std::string> reportMediaLine(const ReportRow& row);

}  // namespace tallyport
