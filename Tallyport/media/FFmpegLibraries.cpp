/*
 * Opens the three FFmpeg libraries at run time and fills a table of their calls. loaded and
 * loadError both go through load, which does the work on whichever call comes first and keeps the
 * outcome for the process. The table is handed out complete or not at all, so a caller checks one
 * pointer and not each call.
 */
#include "Tallyport/media/FFmpegLibraries.h"

#include <dlfcn.h>

#include <optional>
#include <type_traits>

namespace tallyport {

namespace {

// Holds either the full table or the reason there is none.
struct Loaded {
    std::optional<FFmpegLibraries> libraries;
    std::string error;
};

// The static's initialisation runs once, and threads arriving meanwhile wait for it. A failure is
// kept too: no later call tries again.
const Loaded& load() {
    static const Loaded loaded = [] {
        Loaded result;
        // libavutil first: the others need it. The handles stay open for the process.
        void* handles[3] = {};
        // The major number comes from the headers, so the library opened matches the signatures
        // and structures compiled in.
        const char* const names[3] = {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                                      "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                                      "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
        for (int i = 0; i < 3; ++i) {
            // RTLD_NOW makes an unresolved function fail here instead of at its first use.
            handles[i] = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
            if (!handles[i]) {
                const char* why = ::dlerror();
                result.error = why ? why : std::string(names[i]) + " cannot be loaded";
                return result;
            }
        }
        FFmpegLibraries f{};
        bool complete = true;
        // Each pointer takes its type from its field. Only the first missing name is reported.
        const auto find = [&](auto& call, int library, const char* name) {
            using Call = std::remove_reference_t<decltype(call)>;
            call = reinterpret_cast<Call>(::dlsym(handles[library], name));
            if (!call && complete) {
                complete = false;
                result.error = std::string(names[library]) + " has no " + name;
            }
        };
        find(f.logSetLevel, 0, "av_log_set_level");
        find(f.dictSet, 0, "av_dict_set");
        find(f.dictGet, 0, "av_dict_get");
        find(f.dictFree, 0, "av_dict_free");
        find(f.packetAlloc, 1, "av_packet_alloc");
        find(f.packetUnref, 1, "av_packet_unref");
        find(f.packetFree, 1, "av_packet_free");
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
        find(f.packetSideDataGet, 1, "av_packet_side_data_get");
#endif
        find(f.codecGetName, 1, "avcodec_get_name");
        find(f.malloc, 0, "av_malloc");
        find(f.freep, 0, "av_freep");
        find(f.allocContext, 2, "avformat_alloc_context");
        find(f.ioAllocContext, 2, "avio_alloc_context");
        find(f.ioContextFree, 2, "avio_context_free");
        find(f.openInput, 2, "avformat_open_input");
        find(f.findStreamInfo, 2, "avformat_find_stream_info");
        find(f.closeInput, 2, "avformat_close_input");
        find(f.readFrame, 2, "av_read_frame");
#if LIBAVFORMAT_VERSION_INT < AV_VERSION_INT(60, 15, 100)
        find(f.streamGetSideData, 2, "av_stream_get_side_data");
#endif
        // Must precede the first call through the table, whose pointers may be null until this
        // test.
        if (!complete) return result;
        // A damaged clip makes libavformat print to standard error; the probe only reports absence.
        f.logSetLevel(AV_LOG_QUIET);
        result.libraries = f;
        return result;
    }();
    return loaded;
}

}  // namespace

// The pointer leads into the static, so it stays valid and is not to be freed.
const FFmpegLibraries* FFmpegLibraries::loaded() {
    const Loaded& l = load();
    return l.libraries ? &*l.libraries : nullptr;
}

const std::string& FFmpegLibraries::loadError() { return load().error; }

}  // namespace tallyport
