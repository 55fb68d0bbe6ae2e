// The listening sockets of the web server, made before it serves so that a port in
// use is an error of its own, and the process's descriptor limit for its
// connections. Called from the thread that starts the server.
#pragma once

#include "core/error.h"

namespace sensor {

// A socket listening on port on every local address (IPv6 and IPv4; IPv4 alone on
// a host without IPv6), with SO_REUSEADDR only, so that a port in use by another
// process is an error.
Result<int> listenEveryAddress(long port);
// A socket listening on 127.0.0.1 on a port that the system chooses.
Result<int> listenLoopback();
// The port that a listening socket is bound to.
int boundPort(int fd);
// Every connection is a descriptor: raises the process's limit so that it may hold
// as many as connections allows, when the system lets it.
void allowDescriptors(unsigned connections);

}  // namespace sensor
