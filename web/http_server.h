// The HTTP server underneath the web service, on libmicrohttpd. A few event
// threads serve every connection, so idle, trickling or slow-reading clients each
// cost a little memory and hold up nobody. Routes whose handlers may wait (on the
// database, on a file write) and every piece of a streamed body run on a small
// pool of workers while their connection is put aside, so a long query delays no
// other request. When stopping, a request that would need a worker answers 503 and
// a stream is cut off: the library may not close a connection put aside. Every request
// that reaches the router gets the request log line on standard output, and an
// exception in a handler answers 500 with an empty body and a report (the
// Authorization value masked).
//
// Every answer that the server queues, the router's and its own (400, 413, 503),
// carries the security headers that docs/api.md lists: a Content-Security-Policy
// without inline script or style, and the frame, sniffing and referrer ones.
//
// Every answer of the router is shaped for its client on the way out: a text body
// of gzipMinBytes or more is gzipped when Accept-Encoding takes gzip, and carries
// Vary: Accept-Encoding either way; a 200 to GET or HEAD carries a strong ETag of
// its body and its route's Cache-Control, and answers 304 without the body when
// If-None-Match names that tag. Streamed bodies go as they are made.
//
// What the library does and the routes rely on: HEAD and 304 are answered with the
// headers alone (Content-Length that of the body given); any method token reaches
// the router; header values come as sent (no URL decoding, so Authorization is
// exactly what the client wrote); no Range processing; a request without
// Content-Length or chunked body has an empty body.
#pragma once

#include "core/error.h"
#include "web/router.h"

#include <chrono>
#include <memory>

namespace sensor {

// Every limit of the web server. docs/operations.md lists them.
struct ServerLimits {
    unsigned connections = 2000;  // open at once; more are refused at accept
    // Open at once from one IP address. High, because behind a reverse proxy every
    // client comes from 127.0.0.1.
    unsigned connectionsPerAddress = 1000;
    // A connection on which nothing arrives or leaves for this long is closed,
    // between requests or in the middle of one.
    std::chrono::seconds idleTimeout{10};
    // A request must arrive whole (head and body) within this time from the end of
    // the previous answer on its connection (from the connection's start for the
    // first one), however it trickles in.
    std::chrono::seconds requestTime{10};
    size_t maxBodyBytes = 1 << 20;  // a larger body answers 413
    // The request head and the answer's headers of one connection (a head beyond
    // about 60 KB answers 431). Above 32 KB the library maps it page by page as it
    // is used, so an idle connection costs about 1 KB instead of a page or more.
    size_t connectionMemory = 64 * 1024;
    unsigned eventThreads = 2;
    unsigned workers = 4;  // handlers of Runs::OnWorker routes at once
};

class Connections;  // web/connections.h

// Its functions are called one at a time, from any thread (a test stops it from one
// of its own). Its pieces: the listening sockets (web/listen_socket.h), the
// connections on libmicrohttpd and the threads that serve them (web/connections.h),
// the pool of workers (web/workers.h) and the shaping of the answers
// (web/answers.h).
class HttpServer {
public:
    explicit HttpServer(Router router, ServerLimits limits = {});
    ~HttpServer();  // as stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds to port on every local address (IPv6 and IPv4; IPv4 alone on a host
    // without IPv6), with SO_REUSEADDR only, so a port in use by another process
    // is an error.
    Status bindEveryAddress(long port);
    // Binds to 127.0.0.1 on a port chosen by the system; returns the port. For tests.
    Result<int> bindLoopback();
    // Serves on the bound port from the library's event threads, the workers and a
    // thread that enforces the request deadlines, until stop(); an error when
    // serving cannot start.
    Status start();
    // Stops serving and joins every thread of the server; the requests under way are
    // answered first.
    void stop();

private:
    Router router_;
    ServerLimits limits_;
    int listenFd_ = -1;
    bool serving_ = false;
    std::unique_ptr<Connections> connections_;
};

}  // namespace sensor
