// Helpers for black-box tests: temporary working directories, child processes
// whose output is captured to files, free loopback ports, and waiting for output
// instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Paths of the built programs, set by the build.
extern const char* const sensorBinary;
extern const char* const simulatorBinary;

// A fresh directory under /tmp, removed with its contents at destruction.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    std::string path;
};

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// A child process with stdout and stderr captured in files of its working directory
// (or of outDir when given). Killed at destruction when still running.
struct Process {
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
            const std::string& outDir = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    // Waits until text appears in stdout or stderr; false on time-out or exit.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits for the exit; returns the exit status, or -1 on time-out or death by a signal.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    void kill();

    pid_t pid = -1;
    std::string outPath, errPath;
    int status = -1;
    bool exited = false;
};

// Runs SQL statements on a database file with the sqlite3 library; fails the test on error.
void runSql(const std::string& dbPath, const std::string& statements);
// The first column of every row of a query, NULL as "NULL".
std::vector<std::string> queryColumn(const std::string& dbPath, const std::string& query);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

struct LoopbackListener {
    int fd = -1;
    int port = 0;
};
// A TCP socket listening on 127.0.0.1 at a free port; the caller closes fd.
LoopbackListener listenLoopback(int backlog);

// A TCP connection to 127.0.0.1:port, or -1 when it cannot be made.
int connectLoopback(int port);

// Polls until a TCP connection to 127.0.0.1:port succeeds.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Polls until done() holds; false when it still does not after timeout.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// How many times what occurs in text.
long occurrences(const std::string& text, const std::string& what);
