/*
 * Makes listening TCP sockets with plain socket calls, reads back the port that one is bound to,
 * and raises the descriptor limit. listenEveryAddress tries one dual-stack IPv6 socket first and
 * falls back to IPv4 only when the system lacks IPv6. Any other failure, such as a port in use,
 * comes back as an error carrying errno.
 */
#include "web/listen_socket.h"

#include "core/format.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sensor {

namespace {

// -1 with errno set when the socket cannot be made.
int listenOn(const sockaddr* address, socklen_t length) {
    int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int yes = 1, no = 0;
    // SO_REUSEADDR lets a restart bind again despite connections left in TIME_WAIT; its result is
    // not checked.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Clearing IPV6_V6ONLY lets the socket on the IPv6 any-address also accept IPv4 connections.
    if (address->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // errno is saved across close, because the caller reads it to decide whether to fall back
        // to IPv4.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

Result<int> listenEveryAddress(long port) {
    // Checked before the narrowing to uint16_t, which would otherwise turn 65536 into 0; port 0
    // lets the system choose.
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
    if (fd < 0) return systemError(format("listen tcp :%d: bind", port), errno);
    return fd;
}

Result<int> listenLoopback() {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = listenOn(reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
    if (fd < 0) return systemError("listen tcp 127.0.0.1:0", errno);
    return fd;
}

int boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // sockaddr_storage holds either family; ss_family decides which layout the port is read from.
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

void allowDescriptors(unsigned connections) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    // Example: 2000 connections ask for 2256 descriptors.
    const rlim_t wanted = connections + 256;  // the database, the links, the logs
    // A limit already high enough is never lowered.
    if (r.rlim_cur >= wanted) return;
    // Only the soft limit changes, capped at the hard limit: with a hard limit of 1024 and 2256
    // wanted, it becomes 1024. The result of setrlimit is ignored.
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace sensor
