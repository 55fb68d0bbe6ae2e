#include "web/answers.h"

#include "core/clock.h"
#include "core/log.h"
#include "web/encoding.h"
#include "web/respond.h"
#include "web/validators.h"

#include <exception>
#include <unistd.h>

namespace sensor {

namespace {

std::string exceptionText(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void reportPanic(const HttpRequest& req, std::exception_ptr ep) {
    std::string report = logText("[Recovery] panic recovered:\n%s %s %s\n", req.method, req.target, req.version);
    for (const auto& [name, value] : req.headers)
        report += logText("%s: %s\n", name, sameHeaderName(name, "Authorization") ? "*" : value);
    report += logText("\n%s\n", exceptionText(ep));
    logLine(report);
}

// The answer as it goes to this client, for every answer of the router: a text
// body worth it is gzipped when the client takes gzip; a 200 to GET or HEAD gets
// its route's Cache-Control and a tag of its body, and becomes 304 when
// If-None-Match names that tag. A 304 keeps the body it stands for: the library
// sends its length, as the 200 would, and not its bytes, as for HEAD. HEAD goes
// the same way, so that its headers are those of GET. A streamed body goes as it
// is made: a tag needs the whole body first, and gzip would hold back the pieces
// that are already there.
void represent(const Route* route, const HttpRequest& req, HttpResponse& res) {
    if (res.stream) return;
    const bool varies = res.body.size() >= gzipMinBytes && compressible(res.header("Content-Type"));
    // Also on the plain answers, so that caches keep the two codings apart.
    if (varies) res.setHeader("Vary", "Accept-Encoding");
    const bool validated = route && res.status == 200 && (req.method == "GET" || req.method == "HEAD");
    const uint64_t hash = validated ? bodyHash(res.body) : 0;
    bool gzipped = false;
    if (varies && acceptsGzip(req.headerList("Accept-Encoding"))) {
        Result<std::string> packed = gzip(res.body);
        gzipped = packed.ok();
        if (gzipped) res.body = std::move(packed.value());
        // The plain body is the same answer, only longer.
        else logf("gzip 压缩失败: %v", packed.error());
    }
    if (validated) {
        res.setHeader("Cache-Control", route->cacheControl);
        res.setHeader("ETag", entityTag(hash, gzipped));
    }
    if (validated && noneMatch(req.headerList("If-None-Match"), res.header("ETag"))) {
        res.status = 304;
        res.removeHeader("Content-Type");
        return;
    }
    if (gzipped) res.setHeader("Content-Encoding", "gzip");
}

// The methods whose requests carry a body for the routes.
bool carriesBody(std::string_view method) { return method == "PUT" || method == "POST" || method == "PATCH"; }

}  // namespace

std::optional<HttpResponse> answerRequest(const Router& router, const Route* route, HttpRequest& req) {
    HttpResponse res;
    try {
        if (!dispatch(router, route, req, res)) return std::nullopt;
    } catch (...) {
        reportPanic(req, std::current_exception());
        res = HttpResponse{500, {}, {}, {}};
    }
    represent(route, req, res);
    return res;
}

HttpResponse textAnswer(int status, std::string_view text) {
    HttpResponse res;
    answerText(res, status, text);
    return res;
}

bool closesConnection(const HttpRequest& req, bool bodyTooLarge) {
    return (!req.body.empty() && !carriesBody(req.method)) || bodyTooLarge;
}

Result<std::string> nextPiece(const BodyProducer& produce, const std::string& target) {
    try {
        return produce();
    } catch (...) {
        std::string what = exceptionText(std::current_exception());
        logf("[Recovery] panic recovered while streaming %s:\n%s\n", target, what);
        return Error{what};
    }
}

void logRequest(int status, std::chrono::steady_clock::duration latency, const std::string& client,
                const std::string& method, const std::string& target) {
    auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    double ms = std::chrono::duration<double, std::milli>(latency).count();
    writeLine(STDOUT_FILENO, logText("[HTTP] %s | %d | %.3fms | %s | %s %s\n", logTimeText(nowInstant().wall), status,
                                     ms, orDash(client), orDash(method), orDash(target)));
}

}  // namespace sensor
