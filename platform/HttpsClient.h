#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One GET over HTTPS. Only "https" is spoken, redirects included (they are followed, and one
// that leads to any other scheme ends the transfer); servers are checked against the system's
// CA store.
struct HttpsRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    // A CA bundle that replaces the system store. Only tests set it, for their loopback server.
    std::string caFile;
    // The whole transfer, connection included, must end within this; one that does not fails as
    // `TransportFailure::deadline`.
    std::optional<std::chrono::milliseconds> totalTimeout;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(60)};
    // A transfer that moves no byte for this long is ended.
    std::optional<std::chrono::milliseconds> stallTimeout;
    // A body of this many bytes or more is refused: an announced length ends the transfer before
    // the body, and a body without one is stopped as it streams, the moment it reaches the limit.
    std::optional<std::int64_t> refuseFromBytes;
    // A stop asked for here (from any thread) ends the transfer at once, waiting or not.
    std::stop_token stop;
};

// The kinds of transport failure a user can act on, told apart so that a window can say them in
// its own language; libcurl's text says the rest.
// `deadline`: the request's total time-out passed (the transfer moved, but too slowly to end in
// time); `timedOut`: the connection or a stall timed out.
enum class TransportFailure { other, timedOut, deadline, refused, certificate, partial };

struct HttpsResponse {
    // Set when the transfer could not be completed (no connection, certificate, time-out, a stall,
    // a scheme refused, the body too large or refused by the sink); the text says why.
    std::optional<std::string> failure;
    TransportFailure failureKind = TransportFailure::other;  // meaningful only with a failure
    bool bodyTooLarge = false;
    bool stopped = false;  // the request's stop ended it
    long status = 0;   // the last response's HTTP status, 0 when none arrived
    std::string body;  // only for get()

    bool ok() const { return !failure; }
};

// Transfers over libcurl, one easy handle per call; safe to call from any thread.
namespace HttpsClient {

// The body in memory.
HttpsResponse get(const HttpsRequest& request);
// The body handed to `sink` piece by piece as it arrives; a sink that answers false ends the
// transfer (a failure). The status is known only once the transfer has ended.
HttpsResponse stream(const HttpsRequest& request, const std::function<bool(std::string_view)>& sink);

}  // namespace HttpsClient

}  // namespace platform
