#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <string>

namespace tallyport {

// The calls of libavformat, libavcodec and libavutil the media probe makes, from the libraries
// loaded on the first probe rather than at the start of every program. With what they load in
// turn they are most of the libraries a program of ours maps, and a job's first probe comes only
// once its first files are copied, so the start does not wait for them. The versions are those
// the program was built with.
struct FFmpegLibraries {
    decltype(&::av_log_set_level) logSetLevel;
    decltype(&::av_dict_set) dictSet;
    decltype(&::av_dict_get) dictGet;
    decltype(&::av_dict_free) dictFree;
    decltype(&::avformat_open_input) openInput;
    decltype(&::avformat_find_stream_info) findStreamInfo;
    decltype(&::avformat_close_input) closeInput;
    decltype(&::av_read_frame) readFrame;
#if LIBAVFORMAT_VERSION_INT < AV_VERSION_INT(60, 15, 100)
    decltype(&::av_stream_get_side_data) streamGetSideData;
#endif
    decltype(&::av_packet_alloc) packetAlloc;
    decltype(&::av_packet_unref) packetUnref;
    decltype(&::av_packet_free) packetFree;
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
    decltype(&::av_packet_side_data_get) packetSideDataGet;
#endif
    decltype(&::avcodec_get_name) codecGetName;
    // The probe reads its file through an I/O context of its own (each read a call of the disk).
    decltype(&::av_malloc) malloc;
    decltype(&::av_freep) freep;
    decltype(&::avformat_alloc_context) allocContext;
    decltype(&::avio_alloc_context) ioAllocContext;
    decltype(&::avio_context_free) ioContextFree;

    // The libraries, loaded once per process (the first call loads them, on any thread); none
    // when one of them or one of its calls is missing, with `loadError` saying why.
    static const FFmpegLibraries* loaded();
    static const std::string& loadError();
};

}  // namespace tallyport
