/*
 * Holds the answer helpers shared by the handlers. Each one ends in answer(), which sets the
 * status and a body with its content type, and error answers are JSON objects built with
 * JsonWriter. queryValue splits the raw target's query on "&", decodes each name and value with
 * unescape, and returns the first pair whose decoded name matches.
 */
#include "web/respond.h"

#include "core/json_out.h"

namespace sensor {

namespace {

void answer(HttpResponse& res, int status, std::string body, const char* contentType) {
    res.status = status;
    res.setContent(std::move(body), contentType);
}

}  // namespace

void answerJson(HttpResponse& res, int status, std::string body) {
    answer(res, status, std::move(body), jsonContentType);
}

void answerError(HttpResponse& res, int status, std::string_view message, std::string_view field) {
    JsonWriter w;
    w.beginObject().key("error").string(message);
    if (!field.empty()) w.key("field").string(field);
    w.endObject();
    answerJson(res, status, w.take());
}

void answerText(HttpResponse& res, int status, std::string_view text) {
    answer(res, status, std::string(text), textContentType);
}

void answerNotFound(HttpResponse& res) { answerText(res, 404, notFoundText); }

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query unescaping: "+" is a space, "%XX" a byte; nothing on a malformed escape.
std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Fewer than two characters after "%", as in "%4" or a trailing "%", make the whole
            // text malformed.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For example, "%2F" gives 2*16+15 = 47, the character "/".
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> queryValue(const HttpRequest& req, std::string_view name) {
    std::string_view target = req.target;
    size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // When no "&" is left, this pair is the last one.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs, as produced by "&&", are skipped.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        size_t eq = pair.find('=');
        auto key = unescape(pair.substr(0, eq));
        // A name without "=" has an empty value, so "?x" gives x the value "". Names are compared
        // after decoding, so "sensor%5Fkey" matches sensor_key. A malformed pair is skipped, and a
        // later pair with the same name can still match.
        auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (key && value && *key == name) return value;
    }
    return std::nullopt;
}

}  // namespace sensor
