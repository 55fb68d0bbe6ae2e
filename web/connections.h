// The connections of the web server on libmicrohttpd, while it serves: a few event
// threads of the library carry every connection and run the inline routes; the
// routes that may wait and every piece of a streamed body run on the workers while
// their connection is put aside (suspended); a thread of its own closes the
// connections whose request has not arrived whole in time. start() and stop() are
// called one at a time by the owner; the library's callbacks run on its event
// threads and the jobs on the workers, and they share the count of exchanges owed
// (owedMutex), the open connections' deadlines (linksMutex) and the workers' queue.
#pragma once

#include "core/error.h"
#include "web/http_server.h"
#include "web/router.h"

#include <memory>

namespace sensor {

struct ConnectionsState;  // connections.cpp

class Connections {
public:
    Connections(const Router& router, const ServerLimits& limits);  // both outlive it
    ~Connections();  // as stop()
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Serves on the listening socket, which stays the caller's, from the library's
    // event threads, the workers and the deadline thread; an error when the library
    // cannot start.
    Status start(int listenFd);
    // Takes no more connections, lets the requests and streams on workers finish and
    // their answers go (for up to requestTime), then closes every connection and
    // joins every thread. A request that would need a worker meanwhile answers 503,
    // and a stream is cut off at its next piece.
    void stop();

private:
    std::unique_ptr<ConnectionsState> state_;
};

}  // namespace sensor
