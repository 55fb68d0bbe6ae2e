// The chat robots and the webhook: the HTTP request that carries one event (or a
// digest of several) to a channel, its signature, and the check of the answer.
// Pure functions, apart from post().
#pragma once

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/notify_event.h"

#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace sensor {

struct HttpPost {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
};

// The request for the channel. A robot's message carries events[0..carried), as
// many as fit its size limit and at least one (a digest when more than one); a
// webhook's carries exactly the first, as eventJson. now signs it.
struct ChannelRequest {
    HttpPost post;
    size_t carried = 1;
};
ChannelRequest channelRequest(const NotifyChannel& channel, std::span<const NotifyEvent> events, WallTime now);

// Whether the answer means the message was taken: a 2xx status and, for a robot,
// its error code 0 in the JSON body. The error quotes the robot's code and message.
Status checkAnswer(const NotifyChannel& channel, long status, const std::string& body);

// The URL as the log may show it: scheme, host and port, then "/…" when anything
// followed, so that no key or token in the path or query is ever written out.
std::string redactedUrl(const std::string& url);

// Time limits of one request.
struct PostOptions {
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(5)};
    std::chrono::milliseconds exchangeTimeout{std::chrono::seconds(15)};
    std::string caFile{};  // trusted roots in PEM; empty: the system's
};
// Sends the request (libcurl) and returns the status and body of the answer; the
// error of a request that got no answer. A stop request breaks it off within about a second.
struct HttpAnswer {
    long status = 0;
    std::string body;
};
Result<HttpAnswer> post(const HttpPost& request, const PostOptions& options, std::stop_token stop = {});

// The title and lines of an event as the robots show them, shared by the mail of
// the events that have no mail of their own.
std::string eventTitle(const NotifyEvent& e);
std::vector<std::string> eventLines(const NotifyEvent& e);

}  // namespace sensor
