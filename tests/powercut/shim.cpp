// The power-cut shim, loaded with LD_PRELOAD into a program that keeps its files in
// one directory. It keeps, in a shadow directory, what a disk would still hold
// after a power cut: each file's content as of its last sync (by inode) and the
// directory's entries as of the directory's last sync. powercut_restore.py puts
// the directory back to that state once the program is dead.
//
// Environment:
//   POWERCUT_DIR     the directory watched; without it the shim does nothing
//   POWERCUT_SHADOW  an empty directory for the synced state; a program that
//                    finds it filled (a child of the first) keeps it
//   POWERCUT_LOG     a file that gets one line per sync of the directory or its
//                    files, "<seq> <monotonic ns> <call> <name>", and, so that
//                    what the program logged can be placed among its syncs, one
//                    line per write to standard error, "- <monotonic ns> stderr
//                    <text>"; a kill by POWERCUT_KILL_AT adds
//                    "<seq> <monotonic ns> kill <before|after> <realtime ns>"
//   POWERCUT_KILL_AT "N:before" or "N:after", optionally ":TEXT": SIGKILL to the
//                    process just before or just after its N-th sync (of those
//                    whose file name holds TEXT)
//
// Shadow layout: "<inode>" holds a file's synced content, "entries" the synced
// listing, one line "<inode> <f|d|o> <name>" per entry (regular file, directory,
// other).
//
// What counts as a sync: fsync and fdatasync of a file of the directory (its whole
// content) or of the directory itself (its entries); sync_file_range with
// SYNC_FILE_RANGE_WAIT_AFTER (the range, within the synced size: it syncs no
// size); msync with MS_SYNC of a shared mapping of such a file (the range); every
// write to a descriptor opened with O_SYNC, O_DSYNC or O_DIRECT (the range
// written); syncfs of the directory's file system and sync (everything). Renames
// and unlinks count only through the directory's next sync, as on a disk.
//
// Threads: every sync, and every logged write to standard error, runs under one
// mutex, so the log's order is the order in which they happened.
// The interposed functions keep their plain names (open, pwrite, ...), which
// 64-bit file offsets would rename on 32-bit systems; the shim's own calls use
// the 64-bit forms.
#undef _FILE_OFFSET_BITS
// Fortified inline wrappers of open would stand beside the definitions below.
#undef _FORTIFY_SOURCE

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

template <typename F>
F realFunction(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The next definition of each intercepted function, looked up on first use: the
// program may call them before the shim's constructor has run.
#define REAL(name)                                                                  \
    ([] {                                                                           \
        static auto f = realFunction<decltype(&::name)>(#name);                     \
        return f;                                                                   \
    }())

constexpr int maxTrackedFds = 65536;

struct Shim {
    bool active = false;
    std::string dir;  // real path, no trailing slash
    dev_t dirDev = 0;
    ino64_t dirIno = 0;
    std::string shadow;
    int logFd = -1;
    long killAt = 0;
    bool killBefore = false;
    std::string killMatch;
    long matched = 0;  // syncs whose name holds killMatch so far
    long seq = 0;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Descriptors of the directory's files opened for synchronous writes.
    std::atomic<bool> syncWrites[maxTrackedFds] = {};
};

Shim shim;

long long clockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = REAL(write)(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void logLine(const std::string& line) {
    if (shim.logFd >= 0) writeAll(shim.logFd, line.data(), line.size());
}

std::string shadowPath(ino64_t ino) { return shim.shadow + "/" + std::to_string(static_cast<unsigned long long>(ino)); }

// The name under the directory of an open descriptor's file, "" when it is not in
// the directory. An unlinked file keeps its name with " (deleted)" after it.
std::string nameInDir(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = 0;
    const std::string path(target);
    if (path.size() <= shim.dir.size() + 1 || path.compare(0, shim.dir.size(), shim.dir) != 0 ||
        path[shim.dir.size()] != '/')
        return "";
    std::string name = path.substr(shim.dir.size() + 1);
    return name.find('/') == std::string::npos ? name : "";
}

// Copies the whole content read from fd to the shadow of ino, through a
// temporary file so that a kill in between leaves the previous copy whole.
void copyWhole(int fd, ino64_t ino) {
    const std::string to = shadowPath(ino), tmp = to + ".tmp";
    int out = REAL(open)(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    char buf[65536];
    for (off64_t at = 0;;) {
        ssize_t n = pread64(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        writeAll(out, buf, static_cast<size_t>(n));
        at += n;
    }
    REAL(close)(out);
    rename(tmp.c_str(), to.c_str());
}

// Copies the file behind descriptor fd, reopened for reading (fd may be write-only).
void copyFileOfFd(int fd, ino64_t ino) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int in = REAL(open)(link, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    copyWhole(in, ino);
    REAL(close)(in);
}

// Writes bytes [from, from + n) of the file into its shadow, or only those below
// limit when limit is not negative.
void copyRange(ino64_t ino, const char* bytes, off64_t from, size_t n, off64_t limit) {
    if (limit >= 0) {
        if (from >= limit) return;
        n = std::min(n, static_cast<size_t>(limit - from));
    }
    int out = REAL(open)(shadowPath(ino).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0) return;
    while (n > 0) {
        ssize_t w = REAL(pwrite64)(out, bytes, n, from);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        bytes += w, from += w, n -= static_cast<size_t>(w);
    }
    REAL(close)(out);
}

// The same, the bytes read from the file itself.
void copyRangeOfFd(int fd, ino64_t ino, off64_t from, off64_t to, off64_t limit) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int in = REAL(open)(link, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char buf[65536];
    for (off64_t at = from; at < to;) {
        ssize_t n = pread64(in, buf, static_cast<size_t>(std::min<off64_t>(sizeof buf, to - at)), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copyRange(ino, buf, at, static_cast<size_t>(n), limit);
        at += n;
    }
    REAL(close)(in);
}

off64_t shadowSize(ino64_t ino) {
    struct stat64 st{};
    return stat64(shadowPath(ino).c_str(), &st) == 0 ? st.st_size : 0;
}

// Records the directory's entries as its synced listing.
void recordEntries() {
    DIR* d = opendir(shim.dir.c_str());
    if (!d) return;
    std::string listing;
    while (dirent64* e = readdir64(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat64 st{};
        if (fstatat64(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const char type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : 'o';
        listing += std::to_string(static_cast<unsigned long long>(st.st_ino)) + ' ' + type + ' ' + e->d_name + '\n';
    }
    closedir(d);
    const std::string to = shim.shadow + "/entries", tmp = to + ".tmp";
    int out = REAL(open)(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    writeAll(out, listing.data(), listing.size());
    REAL(close)(out);
    rename(tmp.c_str(), to.c_str());
}

// Every file of the directory and its entries, as sync() makes them durable.
void recordEverything() {
    DIR* d = opendir(shim.dir.c_str());
    if (!d) return;
    while (dirent64* e = readdir64(d)) {
        int fd = REAL(openat)(dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat64 st{};
        if (fstat64(fd, &st) == 0 && S_ISREG(st.st_mode)) copyWhole(fd, st.st_ino);
        REAL(close)(fd);
    }
    closedir(d);
    recordEntries();
}

// A sync in progress: taken before the real call, under the shim's mutex until
// its end, so that syncs and logged lines keep one order.
struct SyncEvent {
    SyncEvent(const char* call, const std::string& name) : call(call), name(name) {
        pthread_mutex_lock(&shim.lock);
        seq = ++shim.seq;
        const bool counted = shim.killMatch.empty() || name.find(shim.killMatch) != std::string::npos;
        if (counted && ++shim.matched == shim.killAt) {
            killHere = true;
            if (shim.killBefore) kill("before");
        }
    }
    ~SyncEvent() {
        logLine(std::to_string(seq) + ' ' + std::to_string(clockNs(CLOCK_MONOTONIC)) + ' ' + call + ' ' + name + '\n');
        if (killHere) kill("after");
        pthread_mutex_unlock(&shim.lock);
    }
    SyncEvent(const SyncEvent&) = delete;
    SyncEvent& operator=(const SyncEvent&) = delete;

    void kill(const char* when) const {
        logLine(std::to_string(seq) + ' ' + std::to_string(clockNs(CLOCK_MONOTONIC)) + " kill " + when + ' ' +
                std::to_string(clockNs(CLOCK_REALTIME)) + '\n');
        raise(SIGKILL);
    }

    const char* call;
    std::string name;
    long seq = 0;
    bool killHere = false;
};

// What a descriptor is to the shim.
struct Target {
    enum Kind { None, File, Directory } kind = None;
    ino64_t ino = 0;
    std::string name;
};

Target targetOf(int fd) {
    if (!shim.active) return {};
    struct stat64 st{};
    if (fstat64(fd, &st) != 0 || st.st_dev != shim.dirDev) return {};
    if (S_ISDIR(st.st_mode)) return st.st_ino == shim.dirIno ? Target{Target::Directory, st.st_ino, "."} : Target{};
    if (!S_ISREG(st.st_mode)) return {};
    std::string name = nameInDir(fd);
    if (name.empty()) return {};
    return {Target::File, st.st_ino, name};
}

template <typename Sync>
int syncCall(const char* call, int fd, Sync realSync) {
    const Target t = targetOf(fd);
    if (t.kind == Target::None) return realSync();
    SyncEvent event(call, t.name);
    const int r = realSync();
    if (r == 0 && t.kind == Target::File) copyFileOfFd(fd, t.ino);
    if (r == 0 && t.kind == Target::Directory) recordEntries();
    return r;
}

// After an open: a new file may reuse the inode of one deleted before, whose
// synced content is not this file's; an open for synchronous writes is tracked.
void opened(int fd, int flags, bool created) {
    if (fd < 0 || !shim.active || !(created || (flags & (O_DSYNC | O_DIRECT)))) return;
    const Target t = targetOf(fd);
    if (t.kind != Target::File) return;
    if (created) {
        pthread_mutex_lock(&shim.lock);
        unlink(shadowPath(t.ino).c_str());
        pthread_mutex_unlock(&shim.lock);
    }
    if ((flags & (O_DSYNC | O_DIRECT)) && fd < maxTrackedFds) shim.syncWrites[fd] = true;
}

bool existsAt(int dirFd, const char* path) {
    struct stat64 st{};
    return fstatat64(dirFd, path, &st, 0) == 0;
}

// A write to a descriptor that writes synchronously is a sync of the range it
// writes: at is its offset, or -1 for the file offset (read after the write, less
// its size).
template <typename Write>
ssize_t writeCall(int fd, off64_t at, Write realWrite) {
    if (fd < 0 || fd >= maxTrackedFds || !shim.syncWrites[fd] || !shim.active) return realWrite();
    const Target t = targetOf(fd);
    if (t.kind != Target::File) return realWrite();
    SyncEvent event("write", t.name);
    const ssize_t n = realWrite();
    if (n <= 0) return n;
    if (at < 0) at = lseek64(fd, 0, SEEK_CUR) - n;
    copyRangeOfFd(fd, t.ino, at, at + n, -1);
    return n;
}

// The descriptor to inherits what the shim knows of from.
void inherit(int from, int to) {
    if (from >= 0 && from < maxTrackedFds && to >= 0 && to < maxTrackedFds) shim.syncWrites[to] = shim.syncWrites[from].load();
}

void logStderr(const void* buf, ssize_t n) {
    if (n <= 0 || shim.logFd < 0) return;
    std::string line = "- " + std::to_string(clockNs(CLOCK_MONOTONIC)) + " stderr ";
    line.append(static_cast<const char*>(buf), static_cast<size_t>(n));
    if (line.back() != '\n') line += '\n';
    pthread_mutex_lock(&shim.lock);
    logLine(line);
    pthread_mutex_unlock(&shim.lock);
}

// Reads the environment and takes the state at load as the synced one. Run by the
// initialization of started below, after that of shim before it in this file.
bool start() {
    const char* dir = getenv("POWERCUT_DIR");
    const char* shadow = getenv("POWERCUT_SHADOW");
    if (!dir || !shadow) return false;
    char real[4096];
    if (!realpath(dir, real)) return false;
    struct stat64 st{};
    if (stat64(real, &st) != 0) return false;
    shim.dir = real;
    shim.dirDev = st.st_dev;
    shim.dirIno = st.st_ino;
    shim.shadow = shadow;
    if (const char* log = getenv("POWERCUT_LOG"))
        shim.logFd = REAL(open)(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (const char* at = getenv("POWERCUT_KILL_AT")) {
        char when[16] = "";
        int used = 0;
        if (std::sscanf(at, "%ld:%15[a-z]%n", &shim.killAt, when, &used) == 2 &&
            (!std::strcmp(when, "before") || !std::strcmp(when, "after"))) {
            shim.killBefore = !std::strcmp(when, "before");
            if (at[used] == ':') shim.killMatch = at + used + 1;
        } else {
            std::fprintf(stderr, "powercut: POWERCUT_KILL_AT must be N:before or N:after[:TEXT], not '%s'\n", at);
            shim.killAt = 0;
        }
    }
    // The state at load counts as synced, unless a parent process already keeps it.
    if (!existsAt(AT_FDCWD, (shim.shadow + "/entries").c_str())) recordEverything();
    shim.active = true;
    return true;
}

[[maybe_unused]] const bool started = start();

}  // namespace

extern "C" {

#define OPEN_BODY(call, dirFd, path)                                                   \
    mode_t mode = 0;                                                                   \
    if ((flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE) {                                             \
        va_list ap;                                                                    \
        va_start(ap, flags);                                                           \
        mode = static_cast<mode_t>(va_arg(ap, int));                                   \
        va_end(ap);                                                                    \
    }                                                                                  \
    const bool fresh = shim.active && (flags & O_CREAT) && !existsAt(dirFd, path);    \
    int fd = call;                                                                     \
    opened(fd, flags, fresh && fd >= 0);                                               \
    return fd;

int open(const char* path, int flags, ...) { OPEN_BODY(REAL(open)(path, flags, mode), AT_FDCWD, path) }
int open64(const char* path, int flags, ...) { OPEN_BODY(REAL(open64)(path, flags, mode), AT_FDCWD, path) }
int openat(int dirFd, const char* path, int flags, ...) {
    OPEN_BODY(REAL(openat)(dirFd, path, flags, mode), dirFd, path)
}
int openat64(int dirFd, const char* path, int flags, ...) {
    OPEN_BODY(REAL(openat64)(dirFd, path, flags, mode), dirFd, path)
}

// The fortified forms that _FORTIFY_SOURCE calls when it cannot see the flags; they take no mode.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dirFd, const char* path, int flags) { return openat(dirFd, path, flags); }
int __openat64_2(int dirFd, const char* path, int flags) { return openat64(dirFd, path, flags); }

int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

int close(int fd) {
    if (fd >= 0 && fd < maxTrackedFds) shim.syncWrites[fd] = false;
    return REAL(close)(fd);
}

int dup(int fd) {
    int to = REAL(dup)(fd);
    inherit(fd, to);
    return to;
}

int dup2(int fd, int to) {
    int r = REAL(dup2)(fd, to);
    inherit(fd, r);
    return r;
}

int dup3(int fd, int to, int flags) {
    int r = REAL(dup3)(fd, to, flags);
    inherit(fd, r);
    return r;
}

ssize_t write(int fd, const void* buf, size_t n) {
    const ssize_t r = writeCall(fd, -1, [&] { return REAL(write)(fd, buf, n); });
    if (fd == STDERR_FILENO) logStderr(buf, r);
    return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    return writeCall(fd, at, [&] { return REAL(pwrite)(fd, buf, n, at); });
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    return writeCall(fd, at, [&] { return REAL(pwrite64)(fd, buf, n, at); });
}

ssize_t writev(int fd, const iovec* iov, int count) {
    const ssize_t r = writeCall(fd, -1, [&] { return REAL(writev)(fd, iov, count); });
    if (fd == STDERR_FILENO && r > 0) {
        std::string text;
        for (int i = 0; i < count; ++i) text.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        logStderr(text.data(), static_cast<ssize_t>(std::min(text.size(), static_cast<size_t>(r))));
    }
    return r;
}

ssize_t pwritev(int fd, const iovec* iov, int count, off_t at) {
    return writeCall(fd, at, [&] { return REAL(pwritev)(fd, iov, count, at); });
}

int fsync(int fd) {
    return syncCall("fsync", fd, [&] { return REAL(fsync)(fd); });
}

int fdatasync(int fd) {
    return syncCall("fdatasync", fd, [&] { return REAL(fdatasync)(fd); });
}

int sync_file_range(int fd, off64_t from, off64_t n, unsigned int flags) {
    const Target t = (flags & SYNC_FILE_RANGE_WAIT_AFTER) ? targetOf(fd) : Target{};
    if (t.kind != Target::File) return REAL(sync_file_range)(fd, from, n, flags);
    SyncEvent event("sync_file_range", t.name);
    const int r = REAL(sync_file_range)(fd, from, n, flags);
    struct stat64 st{};
    if (r == 0 && fstat64(fd, &st) == 0)
        copyRangeOfFd(fd, t.ino, static_cast<off64_t>(from), n == 0 ? st.st_size : static_cast<off64_t>(from + n),
                      shadowSize(t.ino));
    return r;
}

int msync(void* addr, size_t length, int flags) {
    const int r = REAL(msync)(addr, length, flags);
    if (r != 0 || !(flags & MS_SYNC) || !shim.active) return r;
    // The mapping's file, from the process's own map: "start-end perms offset dev inode path".
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return r;
    const auto at = reinterpret_cast<unsigned long>(addr);
    char line[4608];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0, offset = 0, ino = 0;
        char perms[8], path[4096] = "";
        if (std::sscanf(line, "%lx-%lx %7s %lx %*s %lu %4095[^\n]", &start, &end, perms, &offset, &ino, path) < 5)
            continue;
        if (at < start || at >= end) continue;
        const std::string file = path;
        const std::string name = file.size() > shim.dir.size() + 1 && file.compare(0, shim.dir.size(), shim.dir) == 0 &&
                                         file[shim.dir.size()] == '/'
                                     ? file.substr(shim.dir.size() + 1)
                                     : "";
        if (perms[3] != 's' || name.empty() || name.find('/') != std::string::npos) break;
        struct stat64 st{};
        if (stat64(file.c_str(), &st) != 0 || st.st_ino != ino) break;
        SyncEvent event("msync", name);
        const size_t n = std::min<size_t>(length, end - at);
        copyRange(st.st_ino, static_cast<const char*>(addr), static_cast<off64_t>(offset + (at - start)), n, st.st_size);
        break;
    }
    std::fclose(maps);
    return r;
}

int syncfs(int fd) {
    struct stat64 st{};
    if (!shim.active || fstat64(fd, &st) != 0 || st.st_dev != shim.dirDev) return REAL(syncfs)(fd);
    SyncEvent event("syncfs", ".");
    const int r = REAL(syncfs)(fd);
    if (r == 0) recordEverything();
    return r;
}

void sync() {
    if (!shim.active) return REAL(sync)();
    SyncEvent event("sync", ".");
    REAL(sync)();
    recordEverything();
}

}  // extern "C"
