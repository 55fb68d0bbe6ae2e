/*
 * Implements the helpers declared in harness.h: temporary directories, child processes whose
 * stdout and stderr go to files that are read back on demand, loopback TCP sockets, polling waits
 * and direct sqlite3 access to a database file. A Process forks and execs at construction and
 * learns of the child's end only through running(), which reaps it with a non-blocking waitpid and
 * caches the exit status. waitFor, waitExit and kill all go through running(), so later calls
 * answer from that cache. Every wait polls with short sleeps against a steady-clock deadline
 * instead of blocking.
 */
#include "support/harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

const char* const sensorBinary = SENSOR_BINARY;
const char* const simulatorBinary = SIMULATOR_BINARY;

namespace {

// Programs of a cross build run under user-mode emulation.
const std::string emulator = BINARY_EMULATOR;
const std::string buildDir = BUILD_DIR;

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/sensor-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails, for example
    // when the directory is already gone.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
    f << content;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                 const std::string& outDir) {
    // Output files are hidden by a leading dot and named program-pid-counter, e.g.
    // ".sensor-4242-0.out" and ".sensor-4242-0.err", so no two Process objects of one test process
    // write the same file.
    const std::string dir = outDir.empty() ? workDir : outDir;
    static int counter = 0;
    const std::string base = dir + "/." + std::filesystem::path(program).filename().string() + "-" +
                             std::to_string(getpid()) + "-" + std::to_string(counter++);
    outPath = base + ".out";
    errPath = base + ".err";
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Exit code 127 marks a child that could not run its program, whether chdir or execvp
        // failed; waitExit then returns 127.
        if (chdir(workDir.c_str()) != 0) _exit(127);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        // Standard input is /dev/null, so a child that reads input sees end of file at once
        // instead of the test runner's terminal.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        std::vector<char*> argv;
        // Only programs under the build directory get the emulator in front of them; system tools
        // such as python3 or openssl run directly.
        if (!emulator.empty() && program.rfind(buildDir, 0) == 0) argv.push_back(const_cast<char*>(emulator.c_str()));
        argv.push_back(const_cast<char*>(program.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
}

Process::~Process() { kill(); }

std::string Process::out() const { return readFile(outPath); }
std::string Process::err() const { return readFile(errPath); }

bool Process::running() {
    // A reaped child cannot be waited on again, so after the exit only the cached status answers.
    if (exited) return false;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        exited = true;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

bool Process::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) return true;
        // Once the child has exited the files are searched one last time, because text written
        // just before the exit may have missed the previous read; const_cast is needed because
        // running() updates the cached exit state.
        if (const_cast<Process*>(this)->running() == false) {
            return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int Process::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // The deadline is checked only while the child still runs, so an exit that is already
        // reached is reported even after the time-out.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

void Process::kill() {
    // SIGKILL is followed by a blocking waitpid so that no zombie is left; the status is -1
    // because the child did not exit by itself. The destructor calls this, so a Process still
    // running at the end of its scope is killed.
    if (pid > 0 && running()) {
        ::kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        exited = true;
        status = -1;
    }
}

namespace {

LoopbackListener bindLoopback() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return {fd, ntohs(a.sin_port)};
}

}  // namespace

int freePort() {
    LoopbackListener bound = bindLoopback();
    // Closing releases the port, so any other bind may take it before the caller does.
    close(bound.fd);
    return bound.port;
}

LoopbackListener listenLoopback(int backlog) {
    LoopbackListener bound = bindLoopback();
    // EXPECT rather than ASSERT: a failed listen marks the test failed but the socket is still
    // returned.
    EXPECT_EQ(listen(bound.fd, backlog), 0) << strerror(errno);
    return bound;
}

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The socket is closed on failure, so callers close only a returned descriptor that is not
        // -1.
        close(fd);
        return -1;
    }
    return fd;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is evaluated before the deadline is tested, so it is tried at least once,
        // even with a zero timeout.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
    return waitUntil(
        [port] {
            // Each probe opens and closes a real connection, which the server sees as a client
            // that connects and leaves at once.
            int fd = connectLoopback(port);
            if (fd < 0) return false;
            close(fd);
            return true;
        },
        timeout);
}

long occurrences(const std::string& text, const std::string& what) {
    long n = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void runSql(const std::string& dbPath, const std::string& statements) {
    sqlite3* c = nullptr;
    // ASSERT inside a void helper returns from runSql only; the calling test goes on.
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &c), SQLITE_OK);
    // With a 10 s busy timeout the statements wait for a lock held by the program under test
    // instead of failing with SQLITE_BUSY.
    sqlite3_busy_timeout(c, 10000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(c, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(c);
}

std::vector<std::string> queryColumn(const std::string& dbPath, const std::string& query) {
    sqlite3* c = nullptr;
    sqlite3_open(dbPath.c_str(), &c);
    sqlite3_busy_timeout(c, 10000);
    std::vector<std::string> out;
    sqlite3_exec(
        c, query.c_str(),
        [](void* o, int, char** v, char**) {
            // Returning 0 lets sqlite3_exec go on through every row; only the first column of each
            // is read.
            static_cast<std::vector<std::string>*>(o)->push_back(v[0] ? v[0] : "NULL");
            return 0;
        },
        &out, nullptr);
    sqlite3_close(c);
    return out;
}
