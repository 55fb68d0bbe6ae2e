/*
 * Opens a TCP gateway as a ModbusConnection. The port is range-checked first. The host is then
 * resolved under one 5-second deadline, and each address is tried in order until one connects
 * within what is left of it. The socket and the read and write deadlines live in a TcpState shared
 * by the connection's lambdas. The setters store deadlines that readWithin and writeWithin then
 * apply. A deadline never set means waiting without limit.
 */
#include "acquisition/fd_stream.h"
#include "acquisition/links.h"
#include "acquisition/resolver.h"
#include "core/format.h"

#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace sensor {

namespace {

// One budget covers the lookup and every connect attempt together.
constexpr auto connectTimeout = std::chrono::seconds(5);

// The socket of one open connection; closed once, by close or at the latest when
// the last copy of the connection goes.
struct TcpState {
    int fd = -1;
    std::string address;
    std::optional<Deadline> readDeadline;
    std::optional<Deadline> writeDeadline;

    ~TcpState() { closeSocket(); }
    void closeSocket() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Connects one resolved address before the deadline; the socket or the error text.
Result<int> connectAddress(const addrinfo& ai, Deadline deadline) {
    // Non-blocking, so connect returns EINPROGRESS and its wait can be bounded by poll.
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return Error{errnoText(errno)};
    int err = 0;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        err = errno;
        while (err == EINPROGRESS || err == EINTR) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Rounded up, so 0.3 ms left becomes a 1 ms poll rather than a zero-length spin.
            if (left.count() <= 0) {
                err = ETIMEDOUT;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            // On a zero return, err is unchanged and the loop re-checks the time, which ends in
            // ETIMEDOUT.
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0) {
                err = errno;
            } else if (r > 0) {
                socklen_t len = sizeof err;
                // SO_ERROR carries the connect outcome; 0 ends the loop as success.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
    }
    if (err != 0) {
        ::close(fd);
        // Worded like the stream time-outs, so all link time-outs read alike.
        return Error{err == ETIMEDOUT ? "i/o timeout" : errnoText(err)};
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

Result<ModbusConnection> openTcpConnection(const std::string& host, NativeInt port, Resolver& resolver) {
    auto state = std::make_shared<TcpState>();
    state->address = format("%s:%d", host, port);
    const std::string dialLabel = "dial tcp " + state->address;
    // The port is checked before any lookup, so -1 or 70000 fails without touching the network.
    if (port < 0 || port > 65535) return Error{dialLabel + ": invalid port", ErrorKind::Connection};

    const Deadline deadline = std::chrono::steady_clock::now() + connectTimeout;
    auto list = resolver.resolve(host, std::to_string(port), deadline);
    // The lookup's kind is kept, so a slow lookup stays a Timeout.
    if (!list) return Error{dialLabel + ": " + list.error().message, list.error().kind};

    // Reported only when the lookup returned no address at all.
    std::string lastError = "no address";
    // The loop ends at the first address that connects, since state->fd is then set.
    for (const addrinfo* ai = list->get(); ai && state->fd < 0; ai = ai->ai_next) {
        auto fd = connectAddress(*ai, deadline);
        if (fd) state->fd = *fd;
        else lastError = fd.error().message;
    }
    // Only the last address's error is reported.
    if (state->fd < 0) return Error{dialLabel + ": " + lastError, ErrorKind::Connection};

    ModbusConnection conn;
    conn.write = [state](const uint8_t* data, size_t size) -> Status {
        if (state->fd < 0) return Error{"write tcp " + state->address + ": use of closed connection", ErrorKind::Connection};
        return writeWithin(state->fd, FdKind::Socket, data, size, state->writeDeadline, "write tcp " + state->address);
    };
    conn.read = [state](uint8_t* buffer, size_t size) -> Result<size_t> {
        if (state->fd < 0) return Error{"read tcp " + state->address + ": use of closed connection", ErrorKind::Connection};
        return readWithin(state->fd, buffer, size, state->readDeadline, "read tcp " + state->address);
    };
    conn.close = [state] { state->closeSocket(); };
    conn.discardInput = [state] {
        if (state->fd >= 0) discardWaiting(state->fd);
    };
    conn.setWriteDeadline = [state](Deadline d) { state->writeDeadline = d; };
    conn.setReadDeadline = [state](Deadline d) { state->readDeadline = d; };
    return conn;
}

}  // namespace sensor
