#include "Tallyport/media/MediaInspector.h"

#include "Tallyport/core/Timecode.h"
#include "Tallyport/media/CameraCardDetector.h"
#include "Tallyport/media/FFmpegLibraries.h"
#include "Tallyport/media/MetadataUnits.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Fd.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/intreadwrite.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tallyport {

namespace {

constexpr std::uint32_t fourCC(char a, char b, char c, char d) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) | static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}

// Containers that hold clips or sound. libavformat also "opens" text files (as ANSI art), still
// images, subtitles and playlists; a report row for such a file must not get a media line, so
// anything outside this list counts as no media.
constexpr std::array<std::string_view, 21> kMediaContainers = {
    "mov", "mp4", "m4a", "3gp", "3g2", "mj2", "matroska", "webm", "mxf", "mpegts", "mpeg",
    "avi", "dv", "wav", "w64", "aiff", "caf", "mp3", "aac", "flac", "ogg"};

// The extensions the containers above are written with; with the clips' own extensions
// (MetadataUnits, CameraCardDetector) they are the names worth a probe.
constexpr std::array<std::string_view, 38> kContainerExtensions = {
    "mov", "qt",  "mp4",  "m4v",  "m4a", "m4b",  "lrv", "3gp",  "3g2", "mj2", "mkv", "mka", "webm",
    "ts",  "m2t", "mts",  "m2ts", "mpg", "mpeg", "m2p", "vob",  "avi", "dv",  "dif", "wav", "bwf",
    "w64", "aif", "aiff", "aifc", "caf", "mp3",  "aac", "flac", "ogg", "oga", "ogv", "opus"};

std::atomic<std::uint64_t> probeCount{0};

bool isMediaContainer(const AVInputFormat* format) {
    if (!format || !format->name) return false;
    std::string_view names = format->name;
    while (!names.empty()) {
        const auto comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        if (std::find(kMediaContainers.begin(), kMediaContainers.end(), name) != kMediaContainers.end()) return true;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    return false;
}

bool isQuickTimeFamily(const AVInputFormat* format) {
    return format && format->name && std::string_view(format->name).find("mov") != std::string_view::npos;
}

// The libraries' calls, once `probe` has found them loaded.
const FFmpegLibraries& av() { return *FFmpegLibraries::loaded(); }

struct InputCloser {
    void operator()(AVFormatContext* context) const { av().closeInput(&context); }
};

// The file a probe reads, through an I/O context of the probe's own rather than libavformat's file
// protocol: its open, every read, every seek and its close are calls of the thread's disk
// (platform::DiskCall), so that whoever watches that disk sees each answer, and a probe of a disk
// given up reads no further. Declared before the format context, so that it goes after it.
class ProbedFile {
public:
    explicit ProbedFile(const std::string& path) : fd_(platform::openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (!fd_) return;
        auto* buffer = static_cast<unsigned char*>(av().malloc(bufferSize));
        if (!buffer) return;
        io_ = av().ioAllocContext(buffer, bufferSize, 0, this, &ProbedFile::read, nullptr, &ProbedFile::seek);
        if (!io_) {
            av().freep(&buffer);
            return;
        }
        io_->seekable = AVIO_SEEKABLE_NORMAL;
    }
    ~ProbedFile() {
        if (io_) {
            av().freep(&io_->buffer);
            av().ioContextFree(&io_);
        }
    }
    ProbedFile(const ProbedFile&) = delete;
    ProbedFile& operator=(const ProbedFile&) = delete;

    AVIOContext* io() const { return io_; }

private:
    static constexpr int bufferSize = 64 * 1024;

    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<ProbedFile*>(opaque);
        if (platform::diskCallsStopped()) return AVERROR_EXIT;
        for (;;) {
            ssize_t got = 0;
            {
                const platform::DiskCall call;
                got = ::read(self->fd_.get(), buffer, static_cast<std::size_t>(size));
            }
            if (got > 0) return static_cast<int>(got);
            if (got == 0) return AVERROR_EOF;
            if (errno != EINTR) return AVERROR(errno);
        }
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<ProbedFile*>(opaque);
        if (platform::diskCallsStopped()) return AVERROR_EXIT;
        const platform::DiskCall call;
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(self->fd_.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
        }
        const off_t at = ::lseek(self->fd_.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
    }

    platform::UniqueFd fd_;
    AVIOContext* io_ = nullptr;
};

struct PacketFree {
    void operator()(AVPacket* packet) const { av().packetFree(&packet); }
};

bool isPcm(AVCodecID id) {
    return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT;
}

std::string nameOrUnknown(AVCodecID id) {
    const char* name = av().codecGetName(id);
    if (!name || !*name || std::string_view(name) == "none" || id == AV_CODEC_ID_NONE) return "necunoscut";
    return name;
}

// The codec's four-character code as a QuickTime file names it: in QuickTime files the sample
// entry's code is the stream's tag; elsewhere (MXF, Matroska, MPEG-TS) the tag is no QuickTime
// code, so the codec is named by its identity.
std::string videoCodecName(const AVCodecParameters* codec, bool quickTime) {
    if (quickTime && codec->codec_tag != 0) {
        // libavformat keeps the first character in the lowest byte.
        const std::uint32_t tag = codec->codec_tag;
        return MediaInspector::codecName(((tag & 0xFF) << 24) | ((tag & 0xFF00) << 8) | ((tag >> 8) & 0xFF00) | (tag >> 24));
    }
    switch (codec->codec_id) {
        case AV_CODEC_ID_H264: return MediaInspector::codecName(fourCC('a', 'v', 'c', '1'));
        case AV_CODEC_ID_HEVC: return MediaInspector::codecName(fourCC('h', 'v', 'c', '1'));
        case AV_CODEC_ID_PRORES:
            switch (codec->profile) {
                case 0: return MediaInspector::codecName(fourCC('a', 'p', 'c', 'o'));
                case 1: return MediaInspector::codecName(fourCC('a', 'p', 'c', 's'));
                case 2: return MediaInspector::codecName(fourCC('a', 'p', 'c', 'n'));
                case 3: return MediaInspector::codecName(fourCC('a', 'p', 'c', 'h'));
                case 4: return MediaInspector::codecName(fourCC('a', 'p', '4', 'h'));
                case 5: return MediaInspector::codecName(fourCC('a', 'p', '4', 'x'));
                default: return "ProRes";
            }
        default: return nameOrUnknown(codec->codec_id);
    }
}

// Audio is named by its format, whatever the sample entry (QuickTime stores PCM as "sowt",
// "twos", "in24" … and AAC as "mp4a"; all of them are one audio format each).
std::string audioCodecName(const AVCodecParameters* codec) {
    const AVCodecID id = codec->codec_id;
    if (id == AV_CODEC_ID_AAC) return MediaInspector::codecName(fourCC('a', 'a', 'c', ' '));
    if (id == AV_CODEC_ID_ALAC) return MediaInspector::codecName(fourCC('a', 'l', 'a', 'c'));
    if (isPcm(id)) return MediaInspector::codecName(fourCC('l', 'p', 'c', 'm'));
    if (id == AV_CODEC_ID_AC3) return MediaInspector::codecName(fourCC('a', 'c', '-', '3'));
    if (id == AV_CODEC_ID_EAC3) return MediaInspector::codecName(fourCC('e', 'c', '-', '3'));
    if (id == AV_CODEC_ID_MP3) return MediaInspector::codecName(fourCC('.', 'm', 'p', '3'));
    if (id == AV_CODEC_ID_FLAC) return MediaInspector::codecName(fourCC('f', 'l', 'a', 'c'));
    if (id == AV_CODEC_ID_OPUS) return MediaInspector::codecName(fourCC('o', 'p', 'u', 's'));
    return nameOrUnknown(id);
}

const uint8_t* displayMatrix(const AVStream* stream) {
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
    const AVPacketSideData* side = av().packetSideDataGet(stream->codecpar->coded_side_data,
                                                          stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    return side && side->size >= 9 * 4 ? side->data : nullptr;
#else
    size_t size = 0;
    const uint8_t* data = av().streamGetSideData(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    return data && size >= 9 * 4 ? data : nullptr;
#endif
}

// The natural size turned by the track's matrix, as a player shows it (a 90° turn swaps them).
void displayedSize(const AVStream* stream, MediaMetadata& meta) {
    double w = stream->codecpar->width;
    double h = stream->codecpar->height;
    if (const uint8_t* raw = displayMatrix(stream)) {
        int32_t m[9];
        std::memcpy(m, raw, sizeof m);
        // 16.16 fixed point: a b u / c d v / tx ty w.
        const double a = m[0] / 65536.0, b = m[1] / 65536.0, c = m[3] / 65536.0, d = m[4] / 65536.0;
        const double tw = a * w + c * h;
        const double th = b * w + d * h;
        w = tw;
        h = th;
    }
    const long width = std::lround(std::fabs(w));
    const long height = std::lround(std::fabs(h));
    if (width > 0 && height > 0) {
        meta.width = static_cast<int>(width);
        meta.height = static_cast<int>(height);
    }
}

double rationalValue(AVRational r) { return r.num > 0 && r.den > 0 ? static_cast<double>(r.num) / r.den : 0; }

int channelCount(const AVCodecParameters* codec) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 24, 100)
    return codec->ch_layout.nb_channels;
#else
    return codec->channels;
#endif
}

// The first sample of the first timecode track, as stored.
std::optional<std::string> readStartTimecode(AVFormatContext* context) {
    AVStream* timecode = nullptr;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        AVStream* s = context->streams[i];
        if (s->codecpar->codec_tag == MKTAG('t', 'm', 'c', 'd')) {
            timecode = s;
            break;
        }
    }
    if (!timecode) return std::nullopt;
    // The sample description after its data reference: reserved (4), flags (4), time scale (4),
    // frame duration (4), frames per second (1).
    const AVCodecParameters* codec = timecode->codecpar;
    if (!codec->extradata || codec->extradata_size < 17) return std::nullopt;
    const unsigned quanta = codec->extradata[16];
    if (quanta == 0) return std::nullopt;
    const bool dropFrame = (AV_RB32(codec->extradata + 4) & 1) != 0;

    for (unsigned i = 0; i < context->nb_streams; ++i) {
        context->streams[i]->discard = context->streams[i] == timecode ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    std::unique_ptr<AVPacket, PacketFree> packet(av().packetAlloc());
    if (!packet) return std::nullopt;
    // At most 5 samples of the track; packets of other streams already buffered are passed over
    // (a bounded number, so a damaged file cannot keep the probe reading).
    int samples = 0;
    for (int reads = 0; reads < 64 && samples < 5; ++reads) {
        if (av().readFrame(context, packet.get()) < 0) return std::nullopt;
        if (packet->stream_index != timecode->index) {
            av().packetUnref(packet.get());
            continue;
        }
        ++samples;
        if (packet->data && packet->size > 0) {
            auto text = MediaInspector::timecodeText(packet->data, static_cast<std::size_t>(packet->size), quanta, dropFrame);
            av().packetUnref(packet.get());
            return text;
        }
        av().packetUnref(packet.get());
    }
    return std::nullopt;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isMakeKey(const std::string& key) {
    return key == "make" || (key.size() > 5 && key.ends_with(".make"));
}

std::string twoDecimals(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::optional<std::string> MediaMetadata::resolutionText() const {
    if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    return std::to_string(*width) + "\u00D7" + std::to_string(*height);
}

std::string MediaInspector::codecName(std::uint32_t code) {
    switch (code) {
        case fourCC('a', 'a', 'c', ' '): return "AAC";
        case fourCC('a', 'l', 'a', 'c'): return "ALAC";
        case fourCC('a', 'p', '4', 'h'): return "ProRes 4444";
        case fourCC('a', 'p', 'c', 'h'): return "ProRes 422 HQ";
        case fourCC('a', 'p', 'c', 'n'): return "ProRes 422";
        case fourCC('a', 'p', 'c', 'o'): return "ProRes 422 Proxy";
        case fourCC('a', 'p', 'c', 's'): return "ProRes 422 LT";
        case fourCC('a', 'v', 'c', '1'): return "H.264";
        case fourCC('h', 'v', 'c', '1'): return "HEVC";
        case fourCC('l', 'p', 'c', 'm'): return "PCM";
        default: break;
    }
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>((code >> shift) & 0xFF);
        if (byte >= 0x80) return "necunoscut";
        text += static_cast<char>(byte);
    }
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.erase(text.begin());
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    return text.empty() ? "necunoscut" : text;
}

std::optional<std::string> MediaInspector::timecodeText(const unsigned char* sample, std::size_t length, unsigned quanta,
                                                        bool dropFrame) {
    if (!sample || length < 4 || quanta == 0) return std::nullopt;
    // The frame number is the sample's low three bytes; byte 0 is not read.
    std::uint64_t n = (static_cast<std::uint64_t>(sample[1]) << 16) | (static_cast<std::uint64_t>(sample[2]) << 8) | sample[3];
    if (dropFrame) n = dropFrameNumber(n, quanta);
    const std::uint64_t seconds = n / quanta;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02llu:%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>((seconds % 3600) / 60), static_cast<unsigned long long>(seconds % 60),
                  static_cast<unsigned long long>(n % quanta));
    return std::string(buffer);
}

bool MediaInspector::looksLikeMedia(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
    const std::string extension = lowerAscii(name.substr(dot + 1));
    return std::find(kContainerExtensions.begin(), kContainerExtensions.end(), extension) !=
               kContainerExtensions.end() ||
           MetadataUnits::clipExtensions().contains(extension) ||
           CameraCardDetector::clipExtensions().contains(extension);
}

std::uint64_t MediaInspector::probesStarted() { return probeCount.load(); }

std::optional<MediaMetadata> MediaInspector::probe(const std::string& path) {
    if (path.empty()) return std::nullopt;
    probeCount.fetch_add(1, std::memory_order_relaxed);
    if (!FFmpegLibraries::loaded()) {
        static std::once_flag told;
        std::call_once(told, [] {
            StructuredLog::shared().log(LogLevel::error, "reporting", "report.mediaProbe.unavailable",
                                        "Bibliotecile FFmpeg nu pot fi încărcate: " + FFmpegLibraries::loadError());
        });
        return std::nullopt;
    }

    AVDictionary* options = nullptr;
    // Only the file itself: a clip never makes the probe open anything else.
    av().dictSet(&options, "protocol_whitelist", "file", 0);
    // Every container the media line reads names itself within its first few kilobytes. Without a
    // bound, a large file that is no media at all (a sidecar of binary data) has every demuxer's
    // probe run over ever larger reads of it, which made reports of such cards slow.
    av().dictSet(&options, "formatprobesize", "65536", 0);
    ProbedFile file(path);
    if (!file.io()) {
        av().dictFree(&options);
        return std::nullopt;
    }
    AVFormatContext* raw = av().allocContext();
    if (!raw) {
        av().dictFree(&options);
        return std::nullopt;
    }
    raw->pb = file.io();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name only names the input: its bytes come through the probe's own I/O context. A context
    // that does not open is freed by the open.
    const std::string url = "file:" + path;
    const int opened = av().openInput(&raw, url.c_str(), nullptr, &options);
    av().dictFree(&options);
    if (opened < 0 || !raw) return std::nullopt;
    std::unique_ptr<AVFormatContext, InputCloser> context(raw);
    if (!isMediaContainer(context->iformat)) return std::nullopt;

    // Containers without a header (MPEG transport and program streams) show their streams only
    // once packets are read, and MXF gives no frame rate before; QuickTime and WAV headers say
    // everything already, so they are not read further.
    bool incomplete = (context->ctx_flags & AVFMTCTX_NOHEADER) != 0 || context->nb_streams == 0;
    for (unsigned i = 0; i < context->nb_streams && !incomplete; ++i) {
        const AVCodecParameters* c = context->streams[i]->codecpar;
        if (c->codec_type == AVMEDIA_TYPE_VIDEO &&
            (c->width <= 0 || c->height <= 0 ||
             (rationalValue(context->streams[i]->avg_frame_rate) <= 0 && rationalValue(context->streams[i]->r_frame_rate) <= 0))) {
            incomplete = true;
        }
        if (c->codec_type == AVMEDIA_TYPE_AUDIO && c->sample_rate <= 0) incomplete = true;
    }
    if (incomplete && av().findStreamInfo(context.get(), nullptr) < 0 && context->nb_streams == 0) {
        return std::nullopt;
    }

    MediaMetadata meta;
    double seconds = 0;
    if (context->duration != AV_NOPTS_VALUE && context->duration > 0) {
        seconds = static_cast<double>(context->duration) / AV_TIME_BASE;
    } else {
        // Without a stream-info pass the container's length is known only per stream (WAV).
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVStream* s = context->streams[i];
            if (s->duration != AV_NOPTS_VALUE && s->duration > 0) seconds = std::max(seconds, s->duration * av_q2d(s->time_base));
        }
    }
    if (std::isfinite(seconds) && seconds > 0) meta.durationSeconds = seconds;

    const bool quickTime = isQuickTimeFamily(context->iformat);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* s = context->streams[i];
        // Cover art of a sound file is a picture, not a video track.
        if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (s->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        displayedSize(s, meta);
        double rate = rationalValue(s->avg_frame_rate);
        if (rate <= 0) rate = rationalValue(s->r_frame_rate);
        if (rate > 0) meta.frameRate = rate;
        if (s->codecpar->codec_id != AV_CODEC_ID_NONE || s->codecpar->codec_tag != 0) {
            meta.videoCodec = videoCodecName(s->codecpar, quickTime);
        }
        break;
    }
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* s = context->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        meta.audioCodec = audioCodecName(s->codecpar);
        if (s->codecpar->sample_rate > 0) meta.audioSampleRate = s->codecpar->sample_rate;
        if (channelCount(s->codecpar) > 0) meta.audioChannels = channelCount(s->codecpar);
        break;
    }

    // Camera model (or make) and reel name from the file's own metadata, in its order.
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av().dictGet(context->metadata, "", entry, AV_DICT_IGNORE_SUFFIX))) {
        if (!entry->key || !entry->value) continue;
        const std::string key = lowerAscii(entry->key);
        if (!meta.cameraModel && (key.find("model") != std::string::npos || isMakeKey(key))) meta.cameraModel = entry->value;
        if (!meta.reelName && key.find("reel") != std::string::npos) meta.reelName = entry->value;
    }

    meta.timecode = readStartTimecode(context.get());

    if (!meta.durationSeconds && !meta.width && !meta.videoCodec && !meta.audioCodec) return std::nullopt;
    return meta;
}

std::optional<std::string> reportMediaLine(const ReportRow& row) {
    if (!MediaInspector::looksLikeMedia(row.destPath)) return std::nullopt;
    const std::optional<MediaMetadata> meta = MediaInspector::probe(row.destPath);
    if (!meta) return std::nullopt;
    std::vector<std::string> parts;
    if (auto resolution = meta->resolutionText()) parts.push_back(*resolution);
    if (meta->frameRate) parts.push_back(twoDecimals(*meta->frameRate) + " fps");
    if (meta->videoCodec) parts.push_back(*meta->videoCodec);
    if (meta->timecode) parts.push_back("TC " + *meta->timecode);
    if (meta->audioChannels) parts.push_back(std::to_string(*meta->audioChannels) + "ch audio");
    if (parts.empty()) return std::nullopt;
    std::string line = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) line += " \u00B7 " + parts[i];
    return line;
}

}  // namespace tallyport
