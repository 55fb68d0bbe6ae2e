// The HTTP server underneath the web service: cpp-httplib's request parser and
// router, with connection handling of our own, and the request log line on
// standard output for every answer. The connection handling makes sure that
//  - a few idle or slow clients cannot hold every worker: an idle connection is
//    closed after keepAliveIdle, a request must arrive whole within requestDeadline;
//  - a request method that cpp-httplib does not know answers 404 like any other
//    unrouted request instead of 400;
//  - a body the router does not read is never taken for the next request;
//  - a request without Content-Length or chunked body has an empty body, instead
//    of one read until the client closes;
//  - Range headers are ignored: every answer is whole, and a malformed or
//    unsatisfiable range does not turn a request into 416;
//  - the Authorization header reaches the routes as sent, not URL-decoded like
//    the other header values.
#pragma once

#include "core/error.h"

#include <chrono>
#include <httplib.h>
#include <string>

namespace sensor {

// With the defaults, 20 idle connections leave 12 workers to the dashboard and
// are dropped within 2 s; a client that trickles its request holds a worker 10 s.
struct ConnectionLimits {
    size_t workers = 32;                               // connections served at once
    std::chrono::milliseconds keepAliveIdle{2000};     // wait for the next request on a connection
    size_t keepAliveMaxRequests = 100;                 // requests per connection
    std::chrono::milliseconds requestDeadline{10000};  // first byte to last byte of one request
    std::chrono::milliseconds writeTimeout{10000};     // each write of an answer
    size_t maxBodyBytes = 1 << 20;                     // larger bodies answer 413
};

// cpp-httplib's server with its per-connection hook replaced.
class HttpServer : public httplib::Server {
public:
    explicit HttpServer(ConnectionLimits limits = {});

    // Binds to port on every local address (IPv6 and IPv4), with SO_REUSEADDR only,
    // so a port in use by another process is an error.
    Status bindEveryAddress(long port);
    // Binds to 127.0.0.1 on a port chosen by the system; returns the port. For tests.
    Result<int> bindLoopback();
    // Serves until stop() (no error) or until accepting fails.
    Status serve();

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
    std::string host_;
    int port_ = 0;
};

}  // namespace sensor
