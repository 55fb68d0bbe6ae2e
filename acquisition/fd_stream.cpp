#include "acquisition/fd_stream.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sensor {

namespace {

constexpr const char* timeoutText = "i/o timeout";

// Milliseconds for poll: -1 without a deadline, rounded up so that poll never
// returns just before the deadline.
int pollTimeout(std::optional<Deadline> deadline) {
    if (!deadline) return -1;
    auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for events on fd; empty means ready, else the error, its text after label.
Status waitFor(int fd, short events, std::optional<Deadline> deadline, const std::string& label) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, pollTimeout(deadline));
        if (r > 0) return {};  // errors and hang-ups show in the following call
        if (r == 0) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline)
                return Error{label + ": " + timeoutText, ErrorKind::Timeout};
            continue;
        }
        if (errno != EINTR) return systemError(label, errno, ErrorKind::Connection);
    }
}

}  // namespace

void discardWaiting(int fd) {
    uint8_t buffer[256];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;  // nothing more now, the end of the stream, or an error the next read reports
    }
}

Result<size_t> readWithin(int fd, uint8_t* buffer, size_t size, std::optional<Deadline> deadline,
                          const std::string& label) {
    for (;;) {
        if (auto failure = waitFor(fd, POLLIN, deadline, label)) return *failure;
        ssize_t n = ::read(fd, buffer, size);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return Error{label + ": EOF", ErrorKind::Connection};
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return systemError(label, errno, ErrorKind::Connection);
    }
}

Status writeWithin(int fd, FdKind kind, const uint8_t* data, size_t size, std::optional<Deadline> deadline,
                   const std::string& label) {
    // A request fits in the socket's or port's buffer: the write is tried first, and
    // the wait (a poll more per request) only when the buffer is full.
    bool wait = false;
    while (size > 0) {
        if (wait)
            if (auto failure = waitFor(fd, POLLOUT, deadline, label)) return failure;
        ssize_t n = kind == FdKind::Socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
        wait = n <= 0;
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return systemError(label, errno, ErrorKind::Connection);
        }
    }
    return std::nullopt;
}

}  // namespace sensor
