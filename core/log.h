// The process-wide logger: one line per call on standard error, prefixed with
// the local date and time ("2025/03/07 08:05:09 "), a newline added when missing.
#pragma once

#include "core/format.h"

#include <string_view>

namespace sensor {

void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
    logLine(format(fmt, args...));
}

// Logs the message and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// Writes a whole line to fd (standard error or output) with one lock held, so that
// lines of different threads never interleave.
void writeLine(int fd, std::string_view line);

// Redirects log output, for tests; nullptr restores standard error.
void setLogSink(void (*sink)(std::string_view line));

}  // namespace sensor
