#include "web/connections.h"

#include "web/answers.h"
#include "web/workers.h"

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <utility>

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
    bool owed = false;                   // a worker makes its answer or body: counted in ConnectionsState::owed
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

}  // namespace

struct ConnectionsState {
    ConnectionsState(const Router& r, const ServerLimits& l) : router(r), limits(l) {}

    const Router& router;
    const ServerLimits& limits;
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
    // The time the deadlines' thread wakes at (max() while no deadline is set), and
    // its wake-up when a deadline comes before it: the thread sleeps while no request
    // is awaited, rather than waking to find nothing due.
    Clock::time_point nextCheck = Clock::time_point::max();
    std::condition_variable_any deadlineMoved;

    // Sets a connection's deadline; linksMutex is held.
    void setDeadline(Link& link, Clock::time_point deadline) {
        link.requestDeadline = deadline;
        if (deadline < nextCheck) {
            nextCheck = deadline;
            deadlineMoved.notify_one();
        }
    }

    // Closes the connections whose request has not arrived in time. shutdown()
    // wakes the connection's event thread, which then closes it; the library
    // reports the close (under linksMutex) before it closes the socket, so fd is
    // still this connection's.
    void enforceDeadlines(std::stop_token stop) {
        std::unique_lock lock(linksMutex);
        while (!stop.stop_requested()) {
            const auto now = Clock::now();
            nextCheck = Clock::time_point::max();
            for (Link* link : links) {
                if (now >= link->requestDeadline) {
                    ::shutdown(link->fd, SHUT_RDWR);
                    link->requestDeadline = Clock::time_point::max();
                }
                nextCheck = std::min(nextCheck, link->requestDeadline);
            }
            const auto checkAt = nextCheck;
            const auto moved = [&] { return nextCheck < checkAt; };
            // No time-out while nothing is due: max() would overflow a 32-bit time_t.
            if (checkAt == Clock::time_point::max()) deadlineMoved.wait(lock, stop, moved);
            else deadlineMoved.wait_until(lock, stop, checkAt, moved);
        }
    }

    std::jthread deadlines;  // last: stopped first
};

namespace {

using State = ConnectionsState;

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

// Runs job on a worker while the connection waits suspended; job must resume it.
// When the workers are finishing, refused runs at once instead, on this thread.
void onWorker(Workers& workers, MHD_Connection* connection, std::function<void()> job,
              const std::function<void()>& refused) {
    MHD_suspend_connection(connection);
    if (workers.post(std::move(job))) return;
    refused();
    MHD_resume_connection(connection);
}

void awaitNextRequest(State& st, Link& link) {
    std::lock_guard lock(st.linksMutex);
    st.setDeadline(link, Clock::now() + st.limits.requestTime);
}

void requestArrived(State& st, Link& link) {
    std::lock_guard lock(st.linksMutex);
    st.setDeadline(link, Clock::time_point::max());
}

void onConnection(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
    State& st = *static_cast<State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto link = new Link;
        if (auto info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            link->fd = info->connect_fd;
        if (auto info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            link->client = addressText(info->client_addr);
        const auto deadline = Clock::now() + st.limits.requestTime;
        std::lock_guard lock(st.linksMutex);
        st.links.insert(link);
        st.setDeadline(*link, deadline);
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
                        s.next = nextPiece(s.produce, s.target);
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

MHD_Result queue(State& st, MHD_Connection* connection, Exchange& ex, HttpResponse res) {
    MHD_Response* r = res.stream ? streamedResponse(std::move(res.stream), ex.request.target, connection, *st.workers)
                                 : MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()),
                                                                   MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    for (const auto& [name, value] : res.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    for (const auto& [name, value] : securityHeaders) MHD_add_response_header(r, name, value);
    if (closesConnection(ex.request, ex.tooLarge)) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    ex.status = res.status;
    if (res.stream) st.owe(ex);
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), r);
    MHD_destroy_response(r);
    return queued;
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
        std::optional<HttpResponse> res = answerRequest(st.router, route, req);
        if (res) return queue(st, connection, ex, std::move(*res));
    }
    // Counted before the job may run, end and free the exchange.
    st.owe(ex);
    onWorker(
        *st.workers, connection,
        [&st, &ex, route, connection] {
            ex.request.onWorker = true;
            ex.answer = answerRequest(st.router, route, ex.request);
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

}  // namespace

Connections::Connections(const Router& router, const ServerLimits& limits)
    : state_(std::make_unique<ConnectionsState>(router, limits)) {}

Connections::~Connections() { stop(); }

Status Connections::start(int listenFd) {
    State& st = *state_;
    st.workers = std::make_unique<Workers>(st.limits.workers);
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
        nullptr, &onRequest, &st,
        MHD_OPTION_LISTEN_SOCKET, listenFd,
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

void Connections::stop() {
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
}

}  // namespace sensor
