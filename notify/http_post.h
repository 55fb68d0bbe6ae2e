// The HTTP POST that carries a robot's or a webhook's request (libcurl), and the
// URL as the log may show it. post blocks the calling thread, whichever it is,
// until the answer, a time limit or a stop request.
#pragma once

#include "core/error.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace sensor {

// The Content-Type of the channels' requests.
inline constexpr const char* jsonContentType = "Content-Type: application/json; charset=utf-8";

struct HttpPost {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
};

// Time limits of one request.
struct PostOptions {
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(5)};
    std::chrono::milliseconds exchangeTimeout{std::chrono::seconds(15)};
    std::string caFile{};  // trusted roots in PEM; empty: the system's
};
// Sends the request (libcurl) and returns the status and the first 64 KB of the
// body of the answer, whatever the status; the error of a request that got no
// answer: kind Timeout when a time limit passed, Connection when no connection
// could be made or it broke. Redirects are not followed and no proxy is used.
// Content-Type is application/json unless the headers give one. A stop request
// breaks it off within about a second.
struct HttpAnswer {
    long status = 0;
    std::string body;
};
Result<HttpAnswer> post(const HttpPost& request, const PostOptions& options, std::stop_token stop = {});

// The URL as the log may show it: scheme, host and port, then "/…" when anything
// followed, so that no key or token in the path or query is ever written out, nor
// user information. Only the scheme when what stands there is not plainly a host.
std::string redactedUrl(const std::string& url);

}  // namespace sensor
