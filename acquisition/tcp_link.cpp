#include "acquisition/fd_stream.h"
#include "acquisition/links.h"
#include "core/format.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace sensor {

namespace {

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
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return Error{errnoText(errno)};
    int err = 0;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        err = errno;
        while (err == EINPROGRESS || err == EINTR) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                err = ETIMEDOUT;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0) {
                err = errno;
            } else if (r > 0) {
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
    }
    if (err != 0) {
        ::close(fd);
        return Error{err == ETIMEDOUT ? "i/o timeout" : errnoText(err)};
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// One name lookup, shared by the caller and the thread that runs it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    int err = 0;
    addrinfo* found = nullptr;
    ~Lookup() {
        if (found) ::freeaddrinfo(found);
    }
};

// Resolves host within the deadline. getaddrinfo has no time limit of its own, so a
// name is looked up on a thread of its own that the caller stops waiting for at the
// deadline; the thread ends when the resolver gives up. Addresses need no thread.
Result<AddressList> resolve(const std::string& host, const std::string& service, Deadline deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    auto failure = [&](int rc, int err) {
        return Error{"lookup " + host + ": " + (rc == EAI_SYSTEM ? errnoText(err) : std::string(::gai_strerror(rc)))};
    };

    addrinfo numeric = hints;
    numeric.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) return AddressList(found, ::freeaddrinfo);

    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, service, hints] {
        addrinfo* result = nullptr;
        int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
        int err = errno;
        std::lock_guard lock(lookup->mutex);
        lookup->rc = rc;
        lookup->err = err;
        lookup->found = result;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();

    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
        return Error{"lookup " + host + ": i/o timeout"};
    if (lookup->rc != 0) return failure(lookup->rc, lookup->err);
    return AddressList(std::exchange(lookup->found, nullptr), ::freeaddrinfo);
}

}  // namespace

Result<ModbusConnection> openTcpConnection(const std::string& host, NativeInt port) {
    auto state = std::make_shared<TcpState>();
    state->address = format("%s:%d", host, port);
    const std::string dialLabel = "dial tcp " + state->address;
    if (port < 0 || port > 65535) return Error{dialLabel + ": invalid port"};

    const Deadline deadline = std::chrono::steady_clock::now() + connectTimeout;
    auto list = resolve(host, std::to_string(port), deadline);
    if (!list) return Error{dialLabel + ": " + list.error().message};

    std::string lastError = "no address";
    for (const addrinfo* ai = list->get(); ai && state->fd < 0; ai = ai->ai_next) {
        auto fd = connectAddress(*ai, deadline);
        if (fd) state->fd = *fd;
        else lastError = fd.error().message;
    }
    if (state->fd < 0) return Error{dialLabel + ": " + lastError};

    ModbusConnection conn;
    conn.write = [state](const uint8_t* data, size_t size) -> Status {
        if (state->fd < 0) return Error{"write tcp " + state->address + ": use of closed connection"};
        return writeWithin(state->fd, FdKind::Socket, data, size, state->writeDeadline, "write tcp " + state->address);
    };
    conn.read = [state](uint8_t* buffer, size_t size) -> Result<size_t> {
        if (state->fd < 0) return Error{"read tcp " + state->address + ": use of closed connection"};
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
