#include "platform/HttpsClient.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace platform {

namespace {

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransportFailure failureKind(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return TransportFailure::timedOut;
    case CURLE_COULDNT_CONNECT: return TransportFailure::refused;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return TransportFailure::certificate;
    case CURLE_PARTIAL_FILE: return TransportFailure::partial;
    default: return TransportFailure::other;
    }
}

struct Transfer {
    const std::function<bool(std::string_view)>* sink = nullptr;
    std::optional<std::int64_t> refuseFromBytes;
    std::int64_t received = 0;
    bool tooLarge = false;
    bool sinkRefused = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.received += static_cast<std::int64_t>(length);
    // A body without an announced length gets past CURLOPT_MAXFILESIZE_LARGE; it is stopped here.
    if (transfer.refuseFromBytes && transfer.received >= *transfer.refuseFromBytes) {
        transfer.tooLarge = true;
        return 0;
    }
    if (!(*transfer.sink)(std::string_view(data, length))) {
        transfer.sinkRefused = true;
        return 0;
    }
    return length;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the transfer of `easy` to its end, or until `stop` is asked for (then CURLE_ABORTED_BY_CALLBACK
// and `stopped`). A multi handle, so that the wait for the network can be woken from another thread.
CURLcode perform(CURL* easy, const std::stop_token& stop, bool& stopped) {
    if (!stop.stop_possible()) return curl_easy_perform(easy);
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    {
        // Wakes the poll below the moment a stop is asked for; gone before the handle is.
        const std::stop_callback wake(stop, [handle = multi.get()] { curl_multi_wakeup(handle); });
        int running = 1;
        bool done = false;
        while (!done) {
            if (stop.stop_requested()) {
                stopped = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done || running == 0) break;
            if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
        }
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

}  // namespace

namespace HttpsClient {

HttpsResponse stream(const HttpsRequest& request, const std::function<bool(std::string_view)>& sink) {
    initialiseOnce();
    HttpsResponse response;
    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        response.failure = "libcurl could not start a transfer";
        return response;
    }
    CURL* const h = easy.get();
    Transfer transfer;
    transfer.sink = &sink;
    transfer.refuseFromBytes = request.refuseFromBytes;
    char errorText[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& header : request.headers) {
        curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
        if (!grown) {
            response.failure = "libcurl could not add a header";
            return response;
        }
        (void)headers.release();
        headers.reset(grown);
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
    // Signals would reach the whole process from a worker thread; time-outs are kept without them.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    if (request.totalTimeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout->count()));
    if (request.stallTimeout) {
        const long seconds = static_cast<long>((request.stallTimeout->count() + 999) / 1000);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds < 1 ? 1L : seconds);
    }
    if (request.refuseFromBytes) {
        // libcurl refuses a length larger than this before the body; the limit refuses equal too.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.refuseFromBytes - 1));
    }

    const auto started = std::chrono::steady_clock::now();
    bool stopped = false;
    const CURLcode code = perform(h, request.stop, stopped);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    if (code == CURLE_OK) return response;

    if (stopped) {
        response.stopped = true;
        response.failure = "the transfer was stopped";
    } else if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        response.bodyTooLarge = true;
        response.failure = "the body reached " + std::to_string(request.refuseFromBytes.value_or(0)) + " bytes";
    } else if (transfer.sinkRefused) {
        response.failure = "the body could not be stored";
    } else {
        std::string text = curl_easy_strerror(code);
        if (errorText[0] != '\0') text += std::string(": ") + errorText;
        response.failure = text;
        response.failureKind = failureKind(code);
        // libcurl says "timed out" for the whole transfer and for a stall alike. Without a stall
        // limit it can only be the whole transfer's; with one, the whole transfer's limit is the
        // one that has passed when the time taken reaches it (libcurl's own clock may end the
        // transfer a moment before ours says so, hence the margin).
        if (code == CURLE_OPERATION_TIMEDOUT && request.totalTimeout &&
            (!request.stallTimeout ||
             std::chrono::steady_clock::now() - started + std::chrono::milliseconds(20) >= *request.totalTimeout))
            response.failureKind = TransportFailure::deadline;
    }
    return response;
}

HttpsResponse get(const HttpsRequest& request) {
    std::string body;
    HttpsResponse response = stream(request, [&body](std::string_view piece) {
        body.append(piece);
        return true;
    });
    response.body = std::move(body);
    return response;
}

}  // namespace HttpsClient

}  // namespace platform
