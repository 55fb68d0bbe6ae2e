#include "web/http_server.h"

#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "web/encoding.h"
#include "web/respond.h"
#include "web/validators.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sensor {

namespace {

using Clock = std::chrono::steady_clock;

// One request on a connection, from its request line to the end of its answer.
struct Exchange {
    Clock::time_point start = Clock::now();
    HttpRequest request;
    bool headerSeen = false;  // the access handler has had the head
    bool tooLarge = false;
    std::optional<HttpResponse> answer;  // made by a worker, to be queued
    int status = 0;                      // of the answer queued; 0 before
    bool owed = false;                   // a worker makes its answer or body: counted in State::owed
};

// One TCP connection, from accept to close.
struct Link {
    int fd = -1;
    std::string client;
    // The next request must have arrived whole by then; max() while none is awaited.
    Clock::time_point requestDeadline = Clock::time_point::max();
    // From a request line to the end of its answer; none while the connection idles,
    // so that hundreds of idle connections cost a few bytes each.
    std::unique_ptr<Exchange> exchange;
};

// "127.0.0.1" for IPv4 peers of the dual-stack socket rather than "::ffff:127.0.0.1".
std::string addressText(const sockaddr* sa) {
    if (!sa) return "";
    socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    char host[NI_MAXHOST] = "";
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
    std::string ip = host;
    if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) ip.erase(0, 7);
    return ip;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
    return true;
}

// The request log line on standard output: time, status, latency, client, method and target.
void logRequest(int status, Clock::duration latency, const std::string& client, const std::string& method,
                const std::string& target) {
    auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    double ms = std::chrono::duration<double, std::milli>(latency).count();
    writeLine(STDOUT_FILENO, logText("[HTTP] %s | %d | %.3fms | %s | %s %s\n", logTimeText(nowInstant().wall), status,
                                     ms, orDash(client), orDash(method), orDash(target)));
}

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

// The methods whose requests carry a body for the routes; a body sent with any
// other is left unread by them, so the connection closes after the answer.
bool carriesBody(std::string_view method) { return method == "PUT" || method == "POST" || method == "PATCH"; }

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

// A few threads that run the handlers which may wait.
class Workers {
public:
    explicit Workers(unsigned count) {
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Workers() {
        finish();
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // Queues a job; false once finish() has begun.
    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (finishing_) return false;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }
    // Refuses further jobs and waits until every queued one has run.
    void finish() {
        std::unique_lock lock(mutex_);
        finishing_ = true;
        wake_.notify_all();
        idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return finishing_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            ++running_;
            lock.unlock();
            job();
            lock.lock();
            --running_;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    unsigned running_ = 0;
    bool finishing_ = false;
    std::vector<std::thread> threads_;
};

// Runs job on a worker while the connection waits suspended; job must resume it.
// When the workers are finishing, refused runs at once instead, on this thread.
void onWorker(Workers& workers, MHD_Connection* connection, std::function<void()> job,
              const std::function<void()>& refused) {
    MHD_suspend_connection(connection);
    if (workers.post(std::move(job))) return;
    refused();
    MHD_resume_connection(connection);
}

}  // namespace

struct HttpServer::State {
    Router router;
    ServerLimits limits;
    int listenFd = -1;
    std::unique_ptr<Workers> workers;  // while serving
    MHD_Daemon* daemon = nullptr;       // while serving

    // Exchanges whose answer or body workers make and that have not ended yet, so
    // that stop() lets them finish before the library closes their connections.
    std::mutex owedMutex;
    std::condition_variable owedChanged;
    unsigned owed = 0;
    void owe(Exchange& ex) {
        if (ex.owed) return;
        ex.owed = true;
        std::lock_guard lock(owedMutex);
        ++owed;
    }
    void settle(Exchange& ex) {
        if (!ex.owed) return;
        ex.owed = false;
        std::lock_guard lock(owedMutex);
        --owed;
        owedChanged.notify_all();
    }

    // Every open connection, for the request deadlines.
    std::mutex linksMutex;
    std::set<Link*> links;

    // Runs the route (or the router's own answers) with the panic catcher around it,
    // and shapes the answer for the client; nothing when the route's chain asked for
    // a worker.
    std::optional<HttpResponse> answer(const Route* route, HttpRequest& req) const {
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

    // Closes the connections whose request has not arrived in time. shutdown()
    // wakes the connection's event thread, which then closes it; the library
    // reports the close (under linksMutex) before it closes the socket, so fd is
    // still this connection's.
    void enforceDeadlines(std::stop_token stop) {
        while (sleepFor(std::chrono::milliseconds(250), stop)) {
            const auto now = Clock::now();
            std::lock_guard lock(linksMutex);
            for (Link* link : links)
                if (now >= link->requestDeadline) {
                    ::shutdown(link->fd, SHUT_RDWR);
                    link->requestDeadline = Clock::time_point::max();
                }
        }
    }

    std::jthread deadlines;  // last: stopped first
};

namespace {

using State = HttpServer::State;

void awaitNextRequest(State& st, Link& link) {
    std::lock_guard lock(st.linksMutex);
    link.requestDeadline = Clock::now() + st.limits.requestTime;
}

void requestArrived(State& st, Link& link) {
    std::lock_guard lock(st.linksMutex);
    link.requestDeadline = Clock::time_point::max();
}

void onConnection(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
    State& st = *static_cast<State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto link = new Link;
        if (auto info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            link->fd = info->connect_fd;
        if (auto info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            link->client = addressText(info->client_addr);
        link->requestDeadline = Clock::now() + st.limits.requestTime;
        std::lock_guard lock(st.linksMutex);
        st.links.insert(link);
        *socketContext = link;
        return;
    }
    auto link = static_cast<Link*>(*socketContext);
    if (!link) return;
    {
        std::lock_guard lock(st.linksMutex);
        st.links.erase(link);
    }
    delete link;
    *socketContext = nullptr;
}

Link* linkOf(MHD_Connection* connection) {
    auto info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Link*>(info->socket_context) : nullptr;
}

// Called with the request line's target as sent, before the library splits and
// decodes it: the start of a request.
void* onRequestLine(void*, const char* uri, MHD_Connection* connection) {
    Link* link = linkOf(connection);
    if (!link) return nullptr;
    link->exchange = std::make_unique<Exchange>();
    link->exchange->request.target = uri ? uri : "";
    return link;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                         size_t valueSize) {
    auto& headers = *static_cast<HeaderFields*>(cls);
    headers.emplace_back(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
    return MHD_YES;
}

// A streamed body on its way: the producer, the rest of its last piece and the next
// one. Owned by the library's response, which frees it with the response. The
// producer may wait (on the database), so it runs on a worker while the connection
// is suspended; the event thread only copies pieces out.
struct Stream {
    BodyProducer produce;
    std::string target;  // for the report of an exception
    MHD_Connection* connection;
    Workers& workers;
    std::string piece;
    size_t sent = 0;
    // Made by a worker; read by the event thread once the connection is resumed.
    std::optional<Result<std::string>> next;
    bool asked = false;
};

// The producer's next piece. An exception cannot pass through the library: it is
// reported and ends the answer like an error.
Result<std::string> nextPiece(Stream& s) {
    try {
        return s.produce();
    } catch (...) {
        std::string what = exceptionText(std::current_exception());
        logf("[Recovery] panic recovered while streaming %s:\n%s\n", s.target, what);
        return Error{what};
    }
}

// The library's reader of a streamed body: copies what fits into its buffer. Once the
// last piece is out it suspends the connection and has a worker make the next one,
// which resumes it; meanwhile it returns 0, "no data yet".
ssize_t readStream(void* cls, uint64_t, char* buffer, size_t max) {
    Stream& s = *static_cast<Stream*>(cls);
    if (s.sent == s.piece.size()) {
        if (!s.next) {
            if (!s.asked) {
                s.asked = true;
                onWorker(
                    s.workers, s.connection,
                    [&s] {
                        s.next = nextPiece(s);
                        MHD_resume_connection(s.connection);
                    },
                    [&s] { s.next = Error{"the server is stopping"}; });
            }
            return 0;
        }
        Result<std::string> next = std::move(*s.next);
        s.next.reset();
        s.asked = false;
        if (!next) return MHD_CONTENT_READER_END_WITH_ERROR;
        if (next->empty()) return MHD_CONTENT_READER_END_OF_STREAM;
        s.piece = std::move(next.value());
        s.sent = 0;
    }
    const size_t n = std::min(max, s.piece.size() - s.sent);
    std::memcpy(buffer, s.piece.data() + s.sent, n);
    s.sent += n;
    return static_cast<ssize_t>(n);
}

void freeStream(void* cls) { delete static_cast<Stream*>(cls); }

// A response of unknown length, which the library sends chunked (to HTTP/1.0 clients
// it sends the bytes and closes the connection).
MHD_Response* streamedResponse(BodyProducer produce, const std::string& target, MHD_Connection* connection,
                               Workers& workers) {
    constexpr size_t blockSize = 16 * 1024;
    auto stream = new Stream{std::move(produce), target, connection, workers, {}, 0, std::nullopt, false};
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, blockSize, &readStream, stream, &freeStream);
    if (!r) delete stream;
    return r;
}

// Sent with every answer that passes queue(): the pages take scripts, styles and
// data from this server alone and run no inline script or style, so that a fragment
// slipped into a page stays inert; no other site may frame them; the browser takes
// each answer's Content-Type as given; and no address of the dashboard leaves it in
// a Referer.
constexpr std::pair<const char*, const char*> securityHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

MHD_Result queue(State& st, MHD_Connection* connection, Exchange& ex, HttpResponse res) {
    MHD_Response* r = res.stream ? streamedResponse(std::move(res.stream), ex.request.target, connection, *st.workers)
                                 : MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()),
                                                                   MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    for (const auto& [name, value] : res.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    for (const auto& [name, value] : securityHeaders) MHD_add_response_header(r, name, value);
    if ((!ex.request.body.empty() && !carriesBody(ex.request.method)) || ex.tooLarge)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    ex.status = res.status;
    if (res.stream) st.owe(ex);
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), r);
    MHD_destroy_response(r);
    return queued;
}

HttpResponse textAnswer(int status, std::string_view text) {
    HttpResponse res;
    answerText(res, status, text);
    return res;
}

// The library calls it once the head has arrived, then for each piece of the body,
// then once more when the body is complete (and again after a resume).
MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char* version, const char* upload, size_t* uploadSize, void** requestContext) {
    State& st = *static_cast<State*>(cls);
    auto link = static_cast<Link*>(*requestContext);
    if (!link || !link->exchange) return MHD_NO;
    Exchange& ex = *link->exchange;
    HttpRequest& req = ex.request;

    if (!ex.headerSeen) {
        ex.headerSeen = true;
        req.method = method;
        req.version = version;
        req.path = url;
        req.remoteAddr = link->client;
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collectHeader, &req.headers);
        if (!isToken(req.method)) return queue(st, connection, ex, textAnswer(400, "400 Bad Request"));
        const std::string length = req.header("Content-Length");
        if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > st.limits.maxBodyBytes) {
            ex.tooLarge = true;
            return queue(st, connection, ex, textAnswer(413, "413 Request Entity Too Large"));
        }
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        if (req.body.size() + *uploadSize > st.limits.maxBodyBytes) {
            ex.tooLarge = true;
            req.body.clear();
        }
        if (!ex.tooLarge) req.body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    if (ex.answer) return queue(st, connection, ex, std::move(*ex.answer));
    requestArrived(st, *link);
    if (ex.tooLarge) return queue(st, connection, ex, textAnswer(413, "413 Request Entity Too Large"));

    const Route* route = findRoute(st.router, req);
    if (!route || route->runs == Runs::Inline) {
        std::optional<HttpResponse> res = st.answer(route, req);
        if (res) return queue(st, connection, ex, std::move(*res));
    }
    // Counted before the job may run, end and free the exchange.
    st.owe(ex);
    onWorker(
        *st.workers, connection,
        [&st, &ex, route, connection] {
            ex.request.onWorker = true;
            ex.answer = st.answer(route, ex.request);
            MHD_resume_connection(connection);
        },
        [&st, &ex] {
            st.settle(ex);
            ex.answer = textAnswer(503, "503 Service Unavailable");
        });
    return MHD_YES;
}

void onCompleted(void* cls, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode) {
    State& st = *static_cast<State*>(cls);
    auto link = static_cast<Link*>(*requestContext);
    if (!link) return;
    if (Exchange* ex = link->exchange.get()) {
        if (ex->status != 0)
            logRequest(ex->status, Clock::now() - ex->start, link->client, ex->request.method, ex->request.target);
        st.settle(*ex);
    }
    link->exchange.reset();
    awaitNextRequest(st, *link);
}

// Every connection is a descriptor: lets the process hold as many as the limit
// allows, when the system lets it.
void allowDescriptors(unsigned connections) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    const rlim_t wanted = connections + 256;  // the database, the links, the logs
    if (r.rlim_cur >= wanted) return;
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
}

// A listening socket on address, with SO_REUSEADDR only, so that a port in use by
// another process is an error; -1 with errno set when it cannot be made.
int listenOn(const sockaddr* address, socklen_t length) {
    int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int yes = 1, no = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (address->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

HttpServer::HttpServer(Router router, ServerLimits limits) : state_(std::make_unique<State>()) {
    state_->router = std::move(router);
    state_->limits = limits;
}

HttpServer::~HttpServer() {
    stop();
    if (state_->listenFd >= 0) ::close(state_->listenFd);
}

Status HttpServer::bindEveryAddress(long port) {
    if (port < 0 || port > 65535) return Error{format("listen tcp: address %d: invalid port", port)};
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(port));
    int fd = listenOn(reinterpret_cast<sockaddr*>(&any6), sizeof any6);
    // A host without IPv6 still serves IPv4.
    if (fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
        sockaddr_in any4{};
        any4.sin_family = AF_INET;
        any4.sin_addr.s_addr = htonl(INADDR_ANY);
        any4.sin_port = htons(static_cast<uint16_t>(port));
        fd = listenOn(reinterpret_cast<sockaddr*>(&any4), sizeof any4);
    }
    if (fd < 0) return Error{format("listen tcp :%d: bind: %s", port, std::strerror(errno))};
    state_->listenFd = fd;
    return {};
}

Result<int> HttpServer::bindLoopback() {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = listenOn(reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
    if (fd < 0) return Error{format("listen tcp 127.0.0.1:0: %s", std::strerror(errno))};
    state_->listenFd = fd;
    socklen_t length = sizeof loopback;
    getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&loopback), &length);
    return static_cast<int>(ntohs(loopback.sin_port));
}

Status HttpServer::start() {
    State& st = *state_;
    if (st.listenFd < 0) return Error{"http: no listening socket"};
    allowDescriptors(st.limits.connections);
    st.workers = std::make_unique<Workers>(st.limits.workers);
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
        nullptr, &onRequest, &st,
        MHD_OPTION_LISTEN_SOCKET, st.listenFd,
        MHD_OPTION_THREAD_POOL_SIZE, st.limits.eventThreads,
        MHD_OPTION_CONNECTION_LIMIT, st.limits.connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, st.limits.connectionsPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(st.limits.idleTimeout.count()),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, st.limits.connectionMemory,
        MHD_OPTION_URI_LOG_CALLBACK, &onRequestLine, &st,
        MHD_OPTION_NOTIFY_CONNECTION, &onConnection, &st,
        MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, &st,
        MHD_OPTION_END);
    if (!daemon) {
        st.workers.reset();
        return Error{"http: the server could not start"};
    }
    st.daemon = daemon;
    st.deadlines = std::jthread([&st](std::stop_token stop) { st.enforceDeadlines(stop); });
    return {};
}

void HttpServer::stop() {
    State& st = *state_;
    if (!st.daemon) return;
    st.deadlines = std::jthread();
    // Quiesced, the library leaves the listening socket to us.
    MHD_quiesce_daemon(st.daemon);
    // The requests and streamed pages under way on workers are made and their
    // connections resumed (the library may not close a suspended connection), then
    // their answers sent, for a while; a stream is cut off at its next piece.
    st.workers->finish();
    {
        std::unique_lock lock(st.owedMutex);
        st.owedChanged.wait_for(lock, st.limits.requestTime, [&st] { return st.owed == 0; });
    }
    MHD_stop_daemon(st.daemon);
    st.daemon = nullptr;
    st.workers.reset();
    ::close(st.listenFd);
    st.listenFd = -1;
}

}  // namespace sensor
