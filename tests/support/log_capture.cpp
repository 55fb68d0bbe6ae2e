/*
 * Points the program's log sink at a function that appends each line to one process-wide string
 * under a mutex; a LogCapture empties that string when made and unhooks the sink when destroyed.
 */
#include "support/log_capture.h"

#include "core/log.h"

#include <mutex>
#include <string_view>

namespace {

// The logger takes a plain function, so the text lives here.
std::mutex mutex;
std::string captured;

void capture(std::string_view line) {
    std::lock_guard lock(mutex);
    captured += line;
}

}  // namespace

LogCapture::LogCapture() {
    clear();
    sensor::setLogSink(capture);
}

LogCapture::~LogCapture() { sensor::setLogSink(nullptr); }

std::string LogCapture::text() const {
    std::lock_guard lock(mutex);
    return captured;
}

std::vector<std::string> LogCapture::lines() const {
    // Each line starts with a 20-character timestamp and space, which is cut off; sizeof counts
    // the literal's terminating null, hence the minus one.
    constexpr size_t prefix = sizeof "2025/03/07 08:05:09 " - 1;
    std::vector<std::string> out;
    const std::string all = text();
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(all.substr(start + prefix, end - start - prefix));
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex);
    captured.clear();
}
