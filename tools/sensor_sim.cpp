// sensor-sim: a Modbus RTU-over-TCP gateway with simulated temperature/humidity
// sensors behind it, for demos, tests and commissioning a configuration without
// hardware. See usage() for the options.
#include "acquisition/modbus.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sensor {
namespace {

// Printed by --help. Its description of the protocol, the exception codes and the option syntax
// must match the behaviour of answer(), serve() and parseOptions().
const char* const usageText = R"(usage: sensor-sim [options]

A Modbus RTU-over-TCP gateway (raw RTU frames with CRC, no MBAP header) with
simulated temperature and humidity sensors. It answers function 3 (holding
registers) and 4 (input registers) alike: register R holds the temperature and
R+1 the humidity, both as value x 10, so a matching gateway entry in config.json
uses "scale_temp": 0.1 and "scale_humi": 0.1. Values drift slowly around 20-30 C
and 40-65 %. Temperatures below zero are sent in two's complement, as sensors do. Other functions get exception 01, other registers 02, a register
count outside 1..125 03. Slave ids that are not configured stay silent.

options:
  --host ADDR          address to listen on (default 127.0.0.1)
  --port N             TCP port (default 5020); 0 picks a free port
  --slaves IDS         slave ids that answer (default 1)
  --register R         address of the temperature register (default 0)
  --value IDS=T,H      fixed raw register values instead of drift, e.g. 1=250,500;
                       a negative T is sent in two's complement (-100: 0xFF9C)
  --drift-around IDS=T,H  drift around T C and H % instead, e.g. a freezer:
                       5=-18,60
  --silent IDS         slaves that receive but never answer
  --outage IDS=UP,DOWN slaves that answer for UP seconds, then keep silent for
                       DOWN seconds, over and over, counted from the start
  --exception IDS=CODE slaves that answer with exception CODE (decimal)
  --bad-crc IDS        slaves whose answers carry a wrong CRC
  --split IDS          slaves whose answers go out in two pieces 50 ms apart
  --delay IDS=MS       slaves that answer after MS milliseconds
  --answer-as IDS=ID   slaves whose answers carry slave id ID instead of their
                       own, with a valid CRC
  --verbose            log every request and answer on standard error
  --help               show this text

IDS is a list of ids and ranges, e.g. 1,2,5-8. Options that take IDS may be
given more than once. Once listening, the program prints
"listening on ADDR:PORT" on standard output.

example: sensor-sim --port 5020 --slaves 1-3 --value 2=255,480 --silent 3
)";

// Per-slave behaviour built from the options. A slave with no options gets the defaults: a
// drifting value, always answering, with a correct CRC.
struct SlaveBehaviour {
    // When set, these raw register values are sent unchanged and take precedence over any drift
    // centre.
    std::optional<std::pair<uint16_t, uint16_t>> fixed;
    std::optional<std::pair<double, double>> driftCentre;  // C and %
    bool silent = false;
    // Answering for outageUp seconds, then silent for outageDown seconds, repeating.
    int outageUp = 0;
    // Zero means no outage cycle. The parser sets outageUp and outageDown together, each to at
    // least 1.
    int outageDown = 0;
    // When set, this exception is sent for every request, before any function, count or address
    // checks.
    std::optional<uint8_t> exception;
    bool badCrc = false;
    bool split = false;
    int delayMs = 0;
    // When set, this byte replaces the slave id in the answer frame. The CRC is computed
    // afterwards, so it stays valid.
    std::optional<uint8_t> answerAs;
};

// Taken during static initialisation, so outage cycles are counted from program start.
const auto startTime = std::chrono::steady_clock::now();

struct Options {
    std::string host = "127.0.0.1";
    int port = 5020;
    uint16_t reg = 0;
    bool verbose = false;
    // Filled from the --slaves set after all arguments are parsed; ids missing from it are never
    // answered.
    std::map<int, SlaveBehaviour> slaves;  // only these answer
};

// Exit status 2 marks a usage error.
[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "sensor-sim: %s\n(see sensor-sim --help)\n", message.c_str());
    std::exit(2);
}

long parseNumber(std::string_view text, long min, long max, const std::string& what) {
    long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Fails unless the whole text is one number within [min, max]. For example, "12x" leaves
    // trailing text, and "" fails to parse.
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
        usageError(what + " must be a number from " + std::to_string(min) + " to " + std::to_string(max) + ": '" +
                   std::string(text) + "'");
    }
    return v;
}

// Always returns at least one part, and empty pieces are kept: "1,,2" gives "1", "", "2", and the
// empty one then fails in parseNumber. For the last piece, substr clamps npos - from to the rest
// of the text.
std::vector<std::string_view> splitOn(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(sep, from);
        parts.push_back(text.substr(from, at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

// A single id or "a-b" is expanded inclusively: "1,5-7" gives {1,5,6,7}. Because '-' is the range
// separator, "-1" splits into "" and "1" and fails.
std::set<int> parseIds(std::string_view text) {
    std::set<int> ids;
    for (auto part : splitOn(text, ',')) {
        auto range = splitOn(part, '-');
        if (range.size() > 2) usageError("bad id range '" + std::string(part) + "'");
        int first = static_cast<int>(parseNumber(range[0], 1, 255, "slave id"));
        // The range end must be at least the start, so "8-5" is rejected.
        int last = range.size() == 2 ? static_cast<int>(parseNumber(range[1], first, 255, "range end")) : first;
        for (int id = first; id <= last; ++id) ids.insert(id);
    }
    return ids;
}

// "IDS=VALUE": the ids and the value text.
std::pair<std::set<int>, std::string_view> parseAssignment(std::string_view text, const std::string& option) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) usageError(option + " expects IDS=VALUE, got '" + std::string(text) + "'");
    return {parseIds(text.substr(0, eq)), text.substr(eq + 1)};
}

Options parseOptions(int argc, char** argv) {
    Options o;
    // Slave 1 answers by default. A later --slaves replaces the set rather than adding to it.
    std::set<int> answering{1};
    std::map<int, SlaveBehaviour> behaviour;
    // Behaviour options for the same id accumulate; a later option overwrites only the field it
    // sets.
    auto forEach = [&](const std::set<int>& ids, auto apply) {
        for (int id : ids) apply(behaviour[id]);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usageText, stdout);
            std::exit(0);
        }
        if (arg == "--verbose") {
            o.verbose = true;
            continue;
        }
        // Every argument apart from --help, -h and --verbose takes the next argument as its value.
        // A trailing one without a value is reported as missing a value if it looks like an
        // option, and as unknown otherwise.
        if (i + 1 >= argc) usageError(arg.rfind("--", 0) == 0 ? arg + " needs a value" : "unknown argument " + arg);
        const std::string_view value = argv[++i];
        if (arg == "--host") {
            o.host = value;
        } else if (arg == "--port") {
            o.port = static_cast<int>(parseNumber(value, 0, 65535, "port"));
        } else if (arg == "--slaves") {
            answering = parseIds(value);
        } else if (arg == "--register") {
            // At most 65534, so the humidity register R+1 still fits in a 16-bit address.
            o.reg = static_cast<uint16_t>(parseNumber(value, 0, 65534, "register"));
        } else if (arg == "--value") {
            auto [ids, v] = parseAssignment(value, arg);
            auto pair = splitOn(v, ',');
            if (pair.size() != 2) usageError("--value expects IDS=TEMP_RAW,HUMI_RAW, got '" + std::string(value) + "'");
            // Casting keeps the low 16 bits: two's complement for a negative temperature.
            std::pair<uint16_t, uint16_t> raw{static_cast<uint16_t>(parseNumber(pair[0], -32768, 65535, "raw value")),
                                              static_cast<uint16_t>(parseNumber(pair[1], 0, 65535, "raw value"))};
            // The same raw pair is copied to each listed id.
            forEach(ids, [&](SlaveBehaviour& b) { b.fixed = raw; });
        } else if (arg == "--drift-around") {
            auto [ids, v] = parseAssignment(value, arg);
            auto pair = splitOn(v, ',');
            if (pair.size() != 2) usageError("--drift-around expects IDS=TEMP,HUMI, got '" + std::string(value) + "'");
            // Drift centres are whole degrees and whole percent.
            std::pair<double, double> centre{static_cast<double>(parseNumber(pair[0], -3000, 3000, "temperature")),
                                             static_cast<double>(parseNumber(pair[1], 0, 6000, "humidity"))};
            forEach(ids, [&](SlaveBehaviour& b) { b.driftCentre = centre; });
        } else if (arg == "--silent") {
            forEach(parseIds(value), [](SlaveBehaviour& b) { b.silent = true; });
        } else if (arg == "--outage") {
            auto [ids, v] = parseAssignment(value, arg);
            auto pair = splitOn(v, ',');
            if (pair.size() != 2) usageError("--outage expects IDS=UP,DOWN, got '" + std::string(value) + "'");
            int up = static_cast<int>(parseNumber(pair[0], 1, 86400, "outage"));
            int down = static_cast<int>(parseNumber(pair[1], 1, 86400, "outage"));
            // The comma operator sets both fields in one statement.
            forEach(ids, [&](SlaveBehaviour& b) { b.outageUp = up, b.outageDown = down; });
        } else if (arg == "--exception") {
            auto [ids, v] = parseAssignment(value, arg);
            auto code = static_cast<uint8_t>(parseNumber(v, 1, 255, "exception code"));
            forEach(ids, [&](SlaveBehaviour& b) { b.exception = code; });
        } else if (arg == "--bad-crc") {
            forEach(parseIds(value), [](SlaveBehaviour& b) { b.badCrc = true; });
        } else if (arg == "--split") {
            forEach(parseIds(value), [](SlaveBehaviour& b) { b.split = true; });
        } else if (arg == "--delay") {
            auto [ids, v] = parseAssignment(value, arg);
            int ms = static_cast<int>(parseNumber(v, 0, 600000, "delay"));
            forEach(ids, [&](SlaveBehaviour& b) { b.delayMs = ms; });
        } else if (arg == "--answer-as") {
            auto [ids, v] = parseAssignment(value, arg);
            // Any id from 0 to 255 is accepted here, including ids that are not in --slaves.
            auto id = static_cast<uint8_t>(parseNumber(v, 0, 255, "answering id"));
            forEach(ids, [&](SlaveBehaviour& b) { b.answerAs = id; });
        } else {
            usageError("unknown option " + arg);
        }
    }
    // Checked after all arguments, so --slaves may come before or after the behaviour options.
    for (auto& [id, b] : behaviour) {
        if (!answering.count(id)) usageError("slave " + std::to_string(id) + " has a behaviour but is not in --slaves");
    }
    // behaviour[id] default-constructs the plain drifting behaviour for any id without options.
    for (int id : answering) o.slaves[id] = behaviour[id];
    return o;
}

std::string hex(const uint8_t* data, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        // Each byte after the first is " XX", three characters, which fits buf with its
        // terminator.
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        s += buf;
    }
    return s;
}

// Modbus RTU sends the CRC low byte first.
void appendCrc(std::vector<uint8_t>& frame) {
    uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

// Drifting values: a slow wave per slave plus a small random walk.
struct Drift {
    std::mutex mutex;
    // Seeded once from random_device, so each run drifts differently.
    std::mt19937 random{std::random_device{}()};
    // Random-walk offset per slave id, clamped to ±1 and created at 0 on first use.
    std::map<int, double> walk;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    // The registers of slave id, drifting around centre (C, %) when given.
    std::pair<uint16_t, uint16_t> raw(int id, const std::optional<std::pair<double, double>>& centre) {
        // Connection threads call this concurrently; the lock guards the generator and the walk
        // map.
        std::lock_guard lock(mutex);
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double& w = walk[id];
        // Each call moves the walk by at most 0.05, so consecutive reads change only slightly.
        w = std::clamp(w + std::uniform_real_distribution<double>(-0.05, 0.05)(random), -1.0, 1.0);
        const auto [baseTemp, baseHumi] =
            centre.value_or(std::pair{22.0 + (id * 37 % 50) / 10.0, 48.0 + (id * 53 % 100) / 10.0});
        // Slow sine of amplitude 1.5 C plus the walk. The id shifts each slave's phase.
        double temp = baseTemp + 1.5 * std::sin(t / 120.0 + id) + w;
        // Humidity swings by 4 % with twice the walk, and never drops below 0.
        double humi = std::max(0.0, baseHumi + 4.0 * std::sin(t / 200.0 + 2 * id) + 2 * w);
        // Casting keeps the low 16 bits: two's complement below zero.
        return {static_cast<uint16_t>(std::lround(temp * 10)), static_cast<uint16_t>(std::lround(humi * 10))};
    }
};

// Written once in main before any connection thread starts, then only read.
Options options;
Drift drift;
std::mutex logMutex;

// Lines from concurrent connections are serialised so they do not interleave.
void logVerbose(const std::string& line) {
    if (!options.verbose) return;
    std::lock_guard lock(logMutex);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The answer to one well-formed 8-byte request, or nothing when the slave keeps silent.
std::optional<std::vector<uint8_t>> answer(const uint8_t* req) {
    auto it = options.slaves.find(req[0]);
    // Unknown or silent slaves send nothing, just as a missing device would.
    if (it == options.slaves.end() || it->second.silent) return std::nullopt;
    const SlaveBehaviour& b = it->second;
    if (b.outageDown > 0) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime).count();
        // Example: up 10, down 5 gives a 15 s cycle. At 23 s, 23 % 15 = 8 < 10, so the slave
        // answers; at 27 s, 12 ≥ 10, so it stays silent.
        if (secs % (b.outageUp + b.outageDown) >= b.outageUp) return std::nullopt;
    }
    const uint8_t function = req[1];
    const unsigned address = req[2] << 8 | req[3];
    // Address and count are big-endian, as Modbus sends them.
    const unsigned count = req[4] << 8 | req[5];

    std::optional<uint8_t> exception = b.exception;
    if (!exception && function != 3 && function != 4) exception = 0x01;
    if (!exception && (count < 1 || count > 125)) exception = 0x03;
    // Both registers of the pair must lie in [reg, reg+2). With reg 0: address 0, count 2 passes;
    // address 1, count 2 reaches 3 > 2 and gets 02. Each check runs only if no earlier one chose
    // an exception.
    if (!exception && (address < options.reg || address + count > options.reg + 2u)) exception = 0x02;

    // The first frame byte is the slave id, replaced when answerAs is set.
    std::vector<uint8_t> frame{b.answerAs.value_or(req[0])};
    if (exception) {
        frame.push_back(static_cast<uint8_t>(function | 0x80));
        frame.push_back(*exception);
    } else {
        // Drift is keyed by the real slave id even when answerAs changes the id sent.
        auto [temp, humi] = b.fixed ? *b.fixed : drift.raw(req[0], b.driftCentre);
        const uint16_t regs[2] = {temp, humi};
        frame.push_back(function);
        // The byte count is two bytes per register. count is at most 2 here, so it fits.
        frame.push_back(static_cast<uint8_t>(count * 2));
        for (unsigned r = address; r < address + count; ++r) {
            // regs is indexed from the configured register, so index 0 is temperature and index 1
            // is humidity.
            frame.push_back(static_cast<uint8_t>(regs[r - options.reg] >> 8));
            frame.push_back(static_cast<uint8_t>(regs[r - options.reg] & 0xFF));
        }
    }
    appendCrc(frame);
    // Flipping every bit of the CRC low byte guarantees a mismatch.
    if (b.badCrc) frame[frame.size() - 2] ^= 0xFF;
    return frame;
}

bool sendAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Runs in its own thread for each connection and owns fd, closing it on return. Requests on one
// connection are answered strictly in turn, so a delay holds back later requests on that
// connection.
void serve(int fd) {
    std::vector<uint8_t> pending;
    uint8_t buf[512];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the peer closed; negative means an error. Either ends the connection.
        if (n <= 0) break;
        pending.insert(pending.end(), buf, buf + n);
        // Every request the system sends is 8 bytes; a frame with a bad CRC is
        // skipped a byte at a time, as a device finding no valid frame would.
        while (pending.size() >= 8) {
            // The request CRC sits in bytes 6 and 7, low byte first.
            uint16_t crc = static_cast<uint16_t>(pending[6] | pending[7] << 8);
            if (crc16(pending.data(), 6) != crc) {
                logVerbose("dropped byte " + hex(pending.data(), 1) + " (no valid frame)");
                pending.erase(pending.begin());
                continue;
            }
            uint8_t req[8];
            std::copy(pending.begin(), pending.begin() + 8, req);
            // Consumes exactly one request. Any further bytes stay in pending for the next pass of
            // the loop.
            pending.erase(pending.begin(), pending.begin() + 8);
            auto reply = answer(req);
            logVerbose("request " + hex(req, 8) + (reply ? " -> " + hex(reply->data(), reply->size()) : " -> (silent)"));
            if (!reply) continue;
            // answer() returned a reply, so the id is in options.slaves and at() finds it.
            const SlaveBehaviour& b = options.slaves.at(req[0]);
            if (b.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
            // Example: a 9-byte answer for two registers goes out as 4 bytes, then 5 bytes 50 ms
            // later.
            size_t first = b.split ? reply->size() / 2 : reply->size();
            if (!sendAll(fd, reply->data(), first)) break;
            if (b.split) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (!sendAll(fd, reply->data() + first, reply->size() - first)) break;
            }
        }
    }
    ::close(fd);
}

// Resolves host and binds to the first address found; any failure exits with status 1. With port 0
// the kernel picks a port, so shown is built from getsockname to report the real one.
int listenOn(const std::string& host, int port, std::string& shown) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE lets an empty host resolve to the wildcard address.
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        std::fprintf(stderr, "sensor-sim: %s: %s\n", host.c_str(), ::gai_strerror(rc));
        std::exit(1);
    }
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    int one = 1;
    // SO_REUSEADDR lets a restart bind the same port while old connections linger in TIME_WAIT.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "sensor-sim: cannot listen on %s:%d: %s\n", host.c_str(), port, errnoText(errno).c_str());
        std::exit(1);
    }
    ::freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    char text[INET6_ADDRSTRLEN] = "?";
    int boundPort = 0;
    if (bound.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        boundPort = ntohs(a->sin6_port);
        // IPv6 addresses are bracketed so the port separator stays unambiguous.
        shown = "[" + std::string(text) + "]:" + std::to_string(boundPort);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&bound);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        boundPort = ntohs(a->sin_port);
        shown = std::string(text) + ":" + std::to_string(boundPort);
    }
    return fd;
}

}  // namespace
}  // namespace sensor

using namespace sensor;

int main(int argc, char** argv) {
    options = parseOptions(argc, argv);
    std::string shown;
    int listener = listenOn(options.host, options.port, shown);
    std::printf("listening on %s\n", shown.c_str());
    // stdout is fully buffered when it is not a terminal; the flush lets a process reading the
    // pipe see the line at once.
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors affect only one attempt, so accepting continues.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: waits briefly instead of spinning, then tries again.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            std::fprintf(stderr, "sensor-sim: accept: %s\n", errnoText(errno).c_str());
            return 1;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Detached because connections are never joined; each thread closes its own socket.
        std::thread(serve, fd).detach();
    }
}
