#include "web/http_server.h"

#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "web/respond.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sensor {

namespace {

using Clock = std::chrono::steady_clock;

thread_local Clock::time_point currentRequestStart = Clock::now();
// The peer of the connection served on this thread, for requests that fail before
// cpp-httplib records it.
thread_local std::string currentClient;
// Set by the request logger when the request's body was not read whole, so the
// connection cannot carry another request.
thread_local bool bodyLeftUnread = false;

int millisUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for events on sock until the deadline; false on time-out.
bool waitFor(int sock, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{sock, events, 0};
        int n = ::poll(&p, 1, millisUntil(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// "127.0.0.1" for IPv4 peers of the dual-stack socket rather than "::ffff:127.0.0.1".
void addressText(const sockaddr_storage& sa, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST] = "";
    char serv[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) ip.erase(0, 7);
    port = std::atoi(serv);
}

// Decides on one header line (with its line break) before cpp-httplib reads it:
// true keeps it, false drops it.
using HeaderLineScreen = std::function<bool(std::string_view line)>;

// A connected socket as cpp-httplib's Stream: buffered reads that fail once the
// deadline of the current request has passed, and writes with a time-out each.
class SocketStream final : public httplib::Stream {
public:
    SocketStream(int sock, std::chrono::milliseconds writeTimeout) : sock_(sock), writeTimeout_(writeTimeout) {}

    void setReadDeadline(Clock::time_point d) { deadline_ = d; }

    // Reads a request head from here on: each header line up to the blank line
    // goes whole through screen before it can be read. A line longer than
    // cpp-httplib accepts is not screened; it fails the request anyway.
    void screenHead(HeaderLineScreen screen) {
        screen_ = std::move(screen);
        head_ = HeadPart::RequestLine;
    }

    // Waits up to timeout for the first byte of the next request; false when none
    // came or the peer closed.
    bool waitForRequest(std::chrono::milliseconds timeout) {
        if (pos_ < buf_.size()) return true;
        deadline_ = Clock::now() + timeout;
        return fill();
    }

    // The line at the read position with its line break, buffered but not read;
    // only its start when the line is longer than limit bytes or its end does
    // not come in time.
    std::string_view peekLine(size_t limit) {
        size_t end;
        while ((end = buf_.find('\n', pos_)) == std::string::npos && buf_.size() - pos_ < limit && fill()) {
        }
        return std::string_view(buf_).substr(pos_, end == std::string::npos ? end : end + 1 - pos_);
    }

    bool is_readable() const override { return pos_ < buf_.size() || waitFor(sock_, POLLIN, deadline_); }
    bool is_writable() const override { return waitFor(sock_, POLLOUT, Clock::now() + writeTimeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (head_ == HeadPart::LineStart) screenLines();
        if (pos_ == buf_.size() && !fill()) return eof_ ? 0 : -1;
        size_t n = std::min(size, buf_.size() - pos_);
        if (head_ != HeadPart::Body) {
            // Ends the read with the line, so that the next one is screened first.
            size_t end = std::string_view(buf_).substr(pos_, n).find('\n');
            if (end != std::string_view::npos) {
                n = end + 1;
                head_ = HeadPart::LineStart;
            }
        }
        std::memcpy(ptr, buf_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        if (getpeername(sock_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressText(sa, len, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        if (getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressText(sa, len, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    enum class HeadPart { RequestLine, LineStart, InLine, Body };

    // Screens the header lines at the read position up to the first one kept;
    // the blank line ends the head.
    void screenLines() {
        for (;;) {
            std::string_view line = peekLine(CPPHTTPLIB_HEADER_MAX_LENGTH);
            if (line == "\r\n") {
                head_ = HeadPart::Body;
                return;
            }
            head_ = HeadPart::InLine;
            if (!line.ends_with('\n') || screen_(line)) return;
            pos_ += line.size();
            head_ = HeadPart::LineStart;
        }
    }

    // Appends what the socket has to the buffer; false on end of input, error or deadline.
    bool fill() {
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        if (eof_ || !waitFor(sock_, POLLIN, deadline_)) return false;
        char chunk[4096];
        ssize_t n;
        do n = ::recv(sock_, chunk, sizeof chunk, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            eof_ = n == 0;
            return false;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int sock_;
    std::chrono::milliseconds writeTimeout_;
    Clock::time_point deadline_ = Clock::now();
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
    HeadPart head_ = HeadPart::Body;
    HeaderLineScreen screen_;
};

// The methods that cpp-httplib parses; it refuses any other with 400.
bool parsedByHttplib(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"})
        if (method == m) return true;
    return false;
}

// The methods whose body cpp-httplib reads before routing.
bool bodyReadByHttplib(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI" || method == "DELETE";
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
    return true;
}

// The name and value of a header line as cpp-httplib takes them, but without the
// URL-decoding it applies to every value; nothing for a line it skips.
std::optional<std::pair<std::string_view, std::string_view>> splitHeaderLine(std::string_view line) {
    if (!line.ends_with("\r\n")) return std::nullopt;
    line.remove_suffix(2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return std::pair{line.substr(0, colon), value};
}

bool namedAs(std::string_view name, std::string_view expected) {
    return name.size() == expected.size() && strncasecmp(name.data(), expected.data(), name.size()) == 0;
}

bool isChunked(const httplib::Request& req) {
    return strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

// Adjusts a parsed request head before routing; true when the connection must
// close after the answer because a body may be left in it.
bool prepareRequest(httplib::Request& req, size_t maxBody) {
    bool hasLength = req.has_header("Content-Length");
    if (bodyReadByHttplib(req.method) && !hasLength && !isChunked(req)) {
        req.set_header("Content-Length", "0");
        return false;
    }
    bool leftUnread = isChunked(req) || (hasLength && !bodyReadByHttplib(req.method) &&
                                         req.get_header_value("Content-Length") != "0") ||
                      (hasLength && req.get_header_value<uint64_t>("Content-Length") > maxBody);
    if (leftUnread) {
        // Tells cpp-httplib to announce the close in its answer.
        req.headers.erase("Connection");
        req.set_header("Connection", "close");
    }
    return leftUnread;
}

std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) out += format("\\x%02X", static_cast<unsigned>(c));
        else out += static_cast<char>(c);
    }
    return out;
}

// The request log line on standard output: time, status, latency, client, method and target.
void logRequest(int status, std::chrono::steady_clock::duration latency, const std::string& client,
                const std::string& method, const std::string& target) {
    auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : printable(s); };
    double ms = std::chrono::duration<double, std::milli>(latency).count();
    std::string line =
        format("[HTTP] %s | %d | %.3fms | %s | %s %s\n", logTimeText(nowInstant().wall), status, ms,
               orDash(client.empty() ? currentClient : client), orDash(method), orDash(target));
    writeLine(STDOUT_FILENO, line);
}

// Answers a request whose method cpp-httplib cannot parse like any unrouted one.
void answerUnknownMethod(SocketStream& strm, std::string_view requestLine) {
    std::string method(requestLine.substr(0, requestLine.find(' ')));
    std::string_view rest = requestLine.substr(method.size() + 1);
    std::string target(rest.substr(0, rest.find_first_of(" \r\n")));
    // Consumes the request line and the header lines, so that closing after the
    // answer does not reset the connection under it.
    size_t lineLength = 0;  // without "\r"; only whether a line is blank matters
    bool requestLineDone = false;
    char c;
    while (strm.read(&c, 1) == 1) {
        if (c == '\r') continue;
        if (c != '\n') {
            ++lineLength;
            continue;
        }
        if (requestLineDone && lineLength == 0) break;
        requestLineDone = true;
        lineLength = 0;
    }
    std::string answer =
        format("HTTP/1.1 404 Not Found\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
               textContentType, notFoundText.size(), notFoundText);
    for (size_t sent = 0; sent < answer.size();) {
        ssize_t n = strm.write(answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    logRequest(404, Clock::now() - currentRequestStart, currentClient, method, target);
}

// Half-closes and reads what the peer still sends for a moment before closing,
// so that a body left unread does not turn the close into a reset that destroys
// the answer on its way.
void closeGracefully(int sock) {
    ::shutdown(sock, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::milliseconds(500);
    char buf[4096];
    size_t drained = 0;
    while (drained < (1 << 16) && waitFor(sock, POLLIN, deadline)) {
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
    ::close(sock);
}

// Errors of accept that concern one connection or a passing shortage, not the
// listening socket; Linux reports pending network errors of the new connection too.
bool transientAcceptError(int err) {
    switch (err) {
    case ECONNABORTED: case EINTR: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO: case EPERM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

}  // namespace

HttpServer::HttpServer(ConnectionLimits limits) : limits_(limits) {
    size_t workers = limits_.workers;
    new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // cpp-httplib's default adds SO_REUSEPORT, which lets a second process bind the same port.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Without it every small answer waits for the delayed ACK of the previous segment.
    set_tcp_nodelay(true);
    set_payload_max_length(limits_.maxBodyBytes);
    // Only for the Keep-Alive header of the answers; the connection loop below applies them.
    set_keep_alive_timeout(std::chrono::ceil<std::chrono::seconds>(limits_.keepAliveIdle).count());
    set_keep_alive_max_count(limits_.keepAliveMaxRequests);
    set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.requestDeadline));
    set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.writeTimeout));
    set_logger([](const httplib::Request& req, const httplib::Response& res) {
        if (req.has_header("Content-Length") && req.get_header_value<uint64_t>("Content-Length") != req.body.size())
            bodyLeftUnread = true;
        logRequest(res.status, Clock::now() - currentRequestStart, req.remote_addr, req.method, req.target);
    });
}

Status HttpServer::bindEveryAddress(long port) {
    if (port < 0 || port > 65535) return Error{format("listen tcp: address %d: invalid port", port)};
    host_ = "::";
    port_ = static_cast<int>(port);
    if (bind_to_port(host_, port_)) return {};
    int err = errno;
    // A host without IPv6 still serves IPv4.
    if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL) {
        host_ = "0.0.0.0";
        if (bind_to_port(host_, port_)) return {};
        err = errno;
    }
    return Error{format("listen tcp :%d: bind: %s", port, std::strerror(err))};
}

Result<int> HttpServer::bindLoopback() {
    host_ = "127.0.0.1";
    port_ = bind_to_any_port(host_);
    if (port_ < 0) return Error{format("listen tcp 127.0.0.1:0: %s", std::strerror(errno))};
    return port_;
}

Status HttpServer::serve() {
    for (;;) {
        if (listen_after_bind()) return {};
        int err = errno;
        if (!transientAcceptError(err)) return Error{format("accept tcp: %s", std::strerror(err))};
        // cpp-httplib has closed the listening socket; open it again and go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!bind_to_port(host_, port_))
            return Error{format("listen tcp :%d: bind: %s", port_, std::strerror(errno))};
    }
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    SocketStream strm(sock, limits_.writeTimeout);
    int peerPort = 0;
    currentClient.clear();
    strm.get_remote_ip_and_port(currentClient, peerPort);
    // Whether input may be left unread when the connection ends.
    bool inputLeft = false;
    for (size_t served = 0; served < limits_.keepAliveMaxRequests; ++served) {
        if (!strm.waitForRequest(limits_.keepAliveIdle)) break;
        currentRequestStart = Clock::now();
        bodyLeftUnread = false;
        strm.setReadDeadline(currentRequestStart + limits_.requestDeadline);

        std::string_view line = strm.peekLine(CPPHTTPLIB_REQUEST_URI_MAX_LENGTH + 64);
        std::string_view method = line.substr(0, line.find(' '));
        if (method.size() < line.size() && isToken(method) && !parsedByHttplib(method)) {
            answerUnknownMethod(strm, line);
            inputLeft = true;
            break;
        }

        // Range headers are dropped, since cpp-httplib would cut any body, a JSON
        // answer included, to the range while keeping status 200, and answer a
        // range it cannot satisfy with 416 before routing. Authorization values
        // are kept as sent, since cpp-httplib URL-decodes every header value.
        std::vector<std::string> authorization;
        strm.screenHead([&](std::string_view line) {
            auto header = splitHeaderLine(line);
            if (header && namedAs(header->first, "Range")) return false;
            if (header && namedAs(header->first, "Authorization")) authorization.emplace_back(header->second);
            return true;
        });

        bool headParsed = false;
        bool mustClose = false;
        bool closeRequested = false;
        bool last = served + 1 == limits_.keepAliveMaxRequests;
        bool written = process_request(strm, last, closeRequested, [&](httplib::Request& req) {
            headParsed = true;
            req.headers.erase("Authorization");
            for (const std::string& value : authorization) req.headers.emplace("Authorization", value);
            mustClose = prepareRequest(req, limits_.maxBodyBytes);
        });
        // An unparsed head leaves its header lines unread.
        inputLeft = !headParsed || mustClose || bodyLeftUnread || last;
        if (!written || closeRequested || inputLeft) break;
    }
    if (inputLeft) closeGracefully(sock);
    else ::close(sock);
    return true;
}

}  // namespace sensor
