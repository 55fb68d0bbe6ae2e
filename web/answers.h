// The answers as they leave the server: a route run with the panic catcher around
// it, the answer shaped for its client (gzip, entity tag, 304, Cache-Control), the
// server's own short answers, the headers that every answer carries and the request
// log line. Nothing here keeps state: event threads and workers call it at once.
#pragma once

#include "web/http.h"
#include "web/router.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sensor {

// Sent with every answer that the server queues, the router's and its own: the
// pages take scripts, styles and data from this server alone and run no inline
// script or style, so that a fragment slipped into a page stays inert; no other
// site may frame them; the browser takes each answer's Content-Type as given; and
// no address of the dashboard leaves it in a Referer.
inline constexpr std::pair<const char*, const char*> securityHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

// Runs route (from findRoute; none for the router's own answers) for the request,
// an exception answering 500 with an empty body and a report (the Authorization
// value masked), and shapes the answer for the client; nothing when the route's
// chain asked for a worker.
std::optional<HttpResponse> answerRequest(const Router& router, const Route* route, HttpRequest& req);

// An answer of the server's own (400, 413, 503): the text as a plain body.
HttpResponse textAnswer(int status, std::string_view text);

// Whether the connection closes after the answer: a body the routes leave unread
// (sent with a method other than PUT, POST or PATCH), or one too large to read.
bool closesConnection(const HttpRequest& req, bool bodyTooLarge);

// The next piece of a streamed body for target. An exception cannot pass through
// the library: it is reported and ends the answer like an error.
Result<std::string> nextPiece(const BodyProducer& produce, const std::string& target);

// The request log line on standard output: time, status, latency, client, method
// and target, "-" for each one unknown.
void logRequest(int status, std::chrono::steady_clock::duration latency, const std::string& client,
                const std::string& method, const std::string& target);

}  // namespace sensor
