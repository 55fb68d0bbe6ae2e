#include "notify/http_post.h"

#include "core/curl_transfer.h"

#include <algorithm>
#include <cctype>

namespace sensor {

namespace {

// Robots answer with a few hundred bytes; a larger answer is an error page at best.
constexpr size_t answerLimit = 64 * 1024;

bool isHostPort(std::string_view hostPort) {
    if (hostPort.empty()) return false;
    std::string_view host = hostPort, port;
    if (hostPort.front() == '[') {
        size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        host = hostPort.substr(1, close - 1);
        port = hostPort.substr(close + 1);
        if (!port.empty() && port.front() != ':') return false;
        for (char c : host)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    } else {
        size_t colon = hostPort.find(':');
        if (colon != std::string_view::npos) {
            host = hostPort.substr(0, colon);
            port = hostPort.substr(colon);
        }
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    }
    if (!port.empty()) port.remove_prefix(1);
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<std::string*>(user);
    size_t length = size * count;
    body.append(data, std::min(length, answerLimit - body.size()));
    // The rest is read and dropped, so that the status still counts.
    return length;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

std::string redactedUrl(const std::string& url) {
    std::string_view rest = url, scheme;
    if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
        scheme = rest.substr(0, sep + 3);
        rest.remove_prefix(sep + 3);
    }
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view hostPort = authority.substr(authority.rfind('@') + 1);  // npos + 1 is 0
    bool more = end != std::string_view::npos;
    // A password holding "/" leaves its tail where the host should be; what is not
    // plainly host[:port] is not shown.
    if (!isHostPort(hostPort)) return std::string(scheme) + "…";
    return std::string(scheme) + std::string(hostPort) + (more ? "/…" : "");
}

Result<HttpAnswer> post(const HttpPost& request, const PostOptions& options, std::stop_token stop) {
    std::vector<std::string> lines = request.headers;
    if (std::none_of(lines.begin(), lines.end(), [](auto& h) { return startsWithNoCase(h, "content-type:"); }))
        lines.push_back(jsonContentType);
    // curl would otherwise wait up to a second for "100 Continue" before a body over 1 KB.
    lines.push_back("Expect:");
    auto headers = stringList(lines);
    if (!headers) return headers.error();
    HttpAnswer answer;
    char errbuf[CURL_ERROR_SIZE] = "";
    TransferLimits limits(options.connectTimeout, options.exchangeTimeout, stop);

    // Declared after everything it points to, so it is cleaned up first.
    EasyHandle curl = newEasyHandle();
    if (!curl) return Error{"out of memory", ErrorKind::OutOfMemory};
    CURL* c = curl.get();
    limits.attach(c);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    // A redirect answers as a failure: following it would carry the message, and a
    // signature made for this URL, to another place.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Not from the environment either: the service must behave the same under
    // systemd and when started from a shell, whose proxy would see every request.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);

    CURLcode rc = curl_easy_perform(c);
    if (limits.exceeded()) return *limits.exceeded();
    if (rc != CURLE_OK) return curlError(rc, errbuf);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

}  // namespace sensor
