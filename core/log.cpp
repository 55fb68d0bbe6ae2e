#include "core/log.h"

#include "core/clock.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unistd.h>

namespace sensor {

namespace {

std::mutex logMutex;
std::atomic<void (*)(std::string_view)> logSink{nullptr};

// The prefix of the second t falls in, made once a second on each thread: the
// conversion to local time and strftime were most of a line's cost besides its write.
const std::string& timePrefix(WallTime t) {
    thread_local long long second = std::numeric_limits<long long>::min();
    thread_local std::string text;
    const long long s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    if (s != second) {
        text = logTimeText(t);
        second = s;
    }
    return text;
}

}  // namespace

void setLogSink(void (*sink)(std::string_view line)) { logSink = sink; }

void logLine(std::string_view message) {
    std::string line = timePrefix(std::chrono::system_clock::now());
    line += ' ';
    line += message;
    if (line.back() != '\n') line += '\n';
    if (auto sink = logSink.load()) {
        sink(line);
        return;
    }
    writeLine(STDERR_FILENO, line);
}

void writeLine(int fd, std::string_view line) {
    std::lock_guard lock(logMutex);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void fatal(std::string_view message) {
    logLine(message);
    // Other threads keep running; _exit avoids running static destructors under them.
    std::fflush(nullptr);
    _exit(1);
}

}  // namespace sensor
