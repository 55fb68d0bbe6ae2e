// The process-wide logger: one line per call on standard error, prefixed with
// the local date and time ("2025/03/07 08:05:09 "), a newline added when missing.
// The text of the arguments of a log line goes through printable(), so that a name
// or a peer's text cannot break its line in two; the line breaks of a format stay.
#pragma once

#include "core/format.h"

#include <string_view>

namespace sensor {

// Logs message as it is: a constant, or a line made with logText.
void logLine(std::string_view message);

// The log line of fmt as format() fills it, with the control characters of its
// text arguments escaped; for lines made in one place and logged in another.
template <class... Args>
std::string logText(std::string_view fmt, const Args&... args) {
    return formatArgs(fmt, {toFormatArg(args)...}, TextArgs::Printable);
}

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
    logLine(logText(fmt, args...));
}

// Logs the message and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// Writes a whole line to fd (standard error or output) with one lock held, so that
// lines of different threads never interleave.
void writeLine(int fd, std::string_view line);

// Redirects log output, for tests; nullptr restores standard error.
void setLogSink(void (*sink)(std::string_view line));

}  // namespace sensor
