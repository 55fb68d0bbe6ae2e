/*
 * Opens a serial gateway as a ModbusConnection. The device is opened non-blocking and put in raw
 * mode with the gateway's line settings. Its descriptor lives in a SerialState shared by the
 * connection's lambdas. Writes go through writeWithin with no deadline, and each read goes through
 * readWithin with a fresh 5-second deadline. No deadline setters are supplied, so readSensorData
 * skips those calls. After close, the descriptor is -1, so read and write answer with a
 * closed-port error; the last lambda's copy of the state closes it otherwise.
 */
#include "acquisition/fd_stream.h"
#include "acquisition/links.h"
#include "core/format.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <termios.h>
#include <unistd.h>

namespace sensor {

namespace {

constexpr auto readTimeout = std::chrono::seconds(5);

// Owns the port's descriptor; -1 means closed, which makes closePort idempotent.
struct SerialState {
    int fd = -1;
    std::string device;

    ~SerialState() { closePort(); }
    void closePort() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Only the listed rates have termios constants here; any other, such as 14400, gives nullopt and
// the error "unsupported baud rate 14400".
std::optional<speed_t> speedOf(NativeInt baud) {
    switch (baud) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 3500000: return B3500000;
        case 4000000: return B4000000;
        default: return std::nullopt;
    }
}

// Maps 5 to 8 data bits to their CSIZE value; other counts are rejected.
std::optional<tcflag_t> characterSizeOf(NativeInt bits) {
    switch (bits) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        case 8: return CS8;
        default: return std::nullopt;
    }
}

// Raw mode with the gateway's line settings; empty on success, else the error text.
std::optional<std::string> configurePort(int fd, const ModbusServer& server) {
    // Zero is read as unset, so the gateway falls back to 9600 8N1.
    const NativeInt baud = server.BaudRate == 0 ? 9600 : server.BaudRate;
    const NativeInt dataBits = server.DataBits == 0 ? 8 : server.DataBits;
    const NativeInt stopBits = server.StopBits == 0 ? 1 : server.StopBits;
    // An unknown letter also gives no parity, through parseParity.
    const Parity parity = parseParity(server.Parity.empty() ? "N" : server.Parity);

    auto speed = speedOf(baud);
    if (!speed) return format("unsupported baud rate %d", baud);
    auto size = characterSizeOf(dataBits);
    if (!size) return format("unsupported data bits %d", dataBits);
    // Any count other than 1 or 2, such as 0 after a default or 3, is rejected before the port is
    // touched.
    if (stopBits != 1 && stopBits != 2) return format("unsupported stop bits %d", stopBits);

    termios t{};
    if (::tcgetattr(fd, &t) != 0) return errnoText(errno);
    ::cfmakeraw(&t);
    // The fields are cleared before being set, so settings read by tcgetattr cannot combine with
    // the new ones. CRTSCTS stays off, so there is no hardware flow control.
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    t.c_cflag |= *size | CLOCAL | CREAD;
    if (stopBits == 2) t.c_cflag |= CSTOPB;
    if (parity != Parity::None) t.c_cflag |= PARENB;
    if (parity == Parity::Odd) t.c_cflag |= PARODD;
    // With software flow control off, XON/XOFF bytes inside binary frames pass through as data.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads are timed by poll, so read itself never waits.
    t.c_cc[VMIN] = 0;
    // With both VMIN and VTIME at zero, a read returns whatever is there, possibly nothing, at
    // once.
    t.c_cc[VTIME] = 0;
    // Input and output use the same rate.
    if (::cfsetispeed(&t, *speed) != 0 || ::cfsetospeed(&t, *speed) != 0) return errnoText(errno);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return errnoText(errno);
    // A late answer left over from the previous cycle must not pass for the next one.
    ::tcflush(fd, TCIOFLUSH);
    return std::nullopt;
}

}  // namespace

Result<ModbusConnection> openSerialConnection(const ModbusServer& server) {
    auto state = std::make_shared<SerialState>();
    state->device = server.SerialDevice;
    // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK is needed by the
    // poll-based reads and writes.
    state->fd = ::open(server.SerialDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (state->fd < 0) return systemError("open " + server.SerialDevice, errno, ErrorKind::Connection);
    // On failure the descriptor is closed by ~SerialState when state goes out of scope.
    if (auto failure = configurePort(state->fd, server))
        return Error{"serial " + server.SerialDevice + ": " + *failure, ErrorKind::Connection};

    ModbusConnection conn;
    conn.write = [state](const uint8_t* data, size_t size) -> Status {
        if (state->fd < 0) return Error{"write " + state->device + ": use of closed port", ErrorKind::Connection};
        return writeWithin(state->fd, FdKind::Device, data, size, std::nullopt, "write " + state->device);
    };
    conn.read = [state](uint8_t* buffer, size_t size) -> Result<size_t> {
        if (state->fd < 0) return Error{"read " + state->device + ": use of closed port", ErrorKind::Connection};
        // The deadline is fresh on every call, so an answer gathered over several reads may take
        // more than 5 seconds in total.
        return readWithin(state->fd, buffer, size, std::chrono::steady_clock::now() + readTimeout,
                          "read " + state->device);
    };
    // Closes now; later calls see -1 rather than a reused descriptor.
    conn.close = [state] { state->closePort(); };
    conn.discardInput = [state] {
        if (state->fd >= 0) discardWaiting(state->fd);
    };
    return conn;
}

}  // namespace sensor
