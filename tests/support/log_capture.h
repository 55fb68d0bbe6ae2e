// The program's log lines kept in memory, for tests that run its parts in-process.
#pragma once

#include <string>
#include <vector>

// Captures every log line while it lives, from every thread; one at a time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far, as written: each line with its time and line break.
    std::string text() const;
    // The lines logged so far without their time and line break.
    std::vector<std::string> lines() const;
    void clear();
};
