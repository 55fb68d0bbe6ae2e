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

// The request for the channel; events must not be empty. A robot's message carries
// events[0..carried), as many as fit 4096 bytes of content and at least one (cut
// when it alone is larger): one event as its title and lines, several as a digest
// of one line each. WeCom and DingTalk get markdown, in which the markup
// characters of names and notes are shown full-width; Feishu gets a text message.
// A webhook's carries exactly the first event, as eventJson. Any type other than
// wecom, dingtalk and feishu is sent as a webhook. now signs it.
struct ChannelRequest {
    HttpPost post;
    size_t carried = 1;
};
ChannelRequest channelRequest(const NotifyChannel& channel, std::span<const NotifyEvent> events, WallTime now);

// Whether the answer means the message was taken: a 2xx status and, for a robot,
// its error code 0 in the JSON body (errcode; Feishu's code, or StatusCode in older
// answers). The error quotes the robot's code and message, or the HTTP status; an
// answer that is no JSON object with a code is of kind Parse.
Status checkAnswer(const NotifyChannel& channel, long status, const std::string& body);

// The URL as the log may show it: scheme, host and port, then "/…" when anything
// followed, so that no key or token in the path or query is ever written out, nor
// user information. Only the scheme when what stands there is not plainly a host.
std::string redactedUrl(const std::string& url);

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

// The title and lines of an event as the robots show them, shared by the mail of
// the events that have no mail of their own: Chinese texts, plain (no markup),
// fields that are empty left out.
std::string eventTitle(const NotifyEvent& e);
std::vector<std::string> eventLines(const NotifyEvent& e);

}  // namespace sensor
