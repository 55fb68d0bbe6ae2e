/*
 * Owns the listening descriptor and hands it to Connections, which serves with the router and
 * limits. A bind function must succeed before start, and stop closes the descriptor once serving
 * ends.
 */
#include "web/http_server.h"

#include "web/connections.h"
#include "web/listen_socket.h"

#include <unistd.h>

namespace sensor {

HttpServer::HttpServer(Router router, ServerLimits limits)
    : router_(std::move(router)), limits_(limits), connections_(std::make_unique<Connections>(router_, limits_)) {}

HttpServer::~HttpServer() {
    stop();
    // stop closes the descriptor only while serving, so a socket bound but never started is closed
    // here.
    if (listenFd_ >= 0) ::close(listenFd_);
}

Status HttpServer::bindEveryAddress(long port) {
    Result<int> fd = listenEveryAddress(port);
    if (!fd) return fd.error();
    listenFd_ = fd.value();
    return {};
}

Result<int> HttpServer::bindLoopback() {
    Result<int> fd = listenLoopback();
    if (!fd) return fd.error();
    listenFd_ = fd.value();
    return boundPort(listenFd_);
}

Status HttpServer::start() {
    if (listenFd_ < 0) return Error{"http: no listening socket"};
    // The limit is raised before serving, so accepting up to limits_.connections does not run out
    // of descriptors.
    allowDescriptors(limits_.connections);
    Status started = connections_->start(listenFd_);
    // serving_ is set only on success, so stop after a failed start does nothing.
    serving_ = !started;
    return started;
}

void HttpServer::stop() {
    if (!serving_) return;
    serving_ = false;
    connections_->stop();
    ::close(listenFd_);
    listenFd_ = -1;
}

}  // namespace sensor
