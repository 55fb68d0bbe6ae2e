// bench-write-wear: bytes written to storage per stored reading, the wear the
// flash card of a small gateway computer sees.
//
// Opens a Store on a fresh file in a new directory under the current directory (or
// /var/tmp when that is a RAM file system, which counts no writes), fills it with
// DAYS days of history so that the index has its real depth, then appends SENSORS
// readings once per PERIOD seconds of real time, as the pollers do, for SECONDS
// seconds, the writer thread committing them and syncing the journal as in the
// server. The figure is write_bytes of /proc/self/io: the bytes
// this process made dirty in the page cache, which is what write-back sends to the
// device. Time is not compressed, because whether a page that is dirtied again has
// been written back in between depends on the kernel's write-back timing.
//
// usage: bench-write-wear [--seconds N] [--period S] [--sensors N] [--batch S] [--days D] [--page-size B] [--keep]
//        (defaults 1800, 5, 20, 300, 1, 4096: half an hour, so that the readings wait
//        for their batches and checkpoints come as in the field)
//   --keep leaves the directory with the database, to see which pages a commit writes.
#include "core/clock.h"
#include "store/store.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace sensor {
namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench-write-wear: %s\n", message.c_str());
    std::exit(1);
}

struct Options {
    double seconds = 1800;
    double period = 5;
    int sensors = 20;
    double batch = 300;  // seconds a reading may wait for its commit
    double days = 1;     // of history before the measured run
    long pageSize = 4096;
    bool keep = false;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    auto number = [&](int& i) {
        if (i + 1 >= argc) fail(std::string("missing value after ") + argv[i]);
        char* end = nullptr;
        double v = std::strtod(argv[++i], &end);
        if (*end != '\0' || !(v > 0)) fail(std::string("not a positive number: ") + argv[i]);
        return v;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--seconds") {
            o.seconds = number(i);
        } else if (a == "--period") {
            o.period = number(i);
        } else if (a == "--sensors") {
            double n = number(i);
            if (n != std::floor(n) || n > 10000) fail("--sensors takes a whole number up to 10000");
            o.sensors = static_cast<int>(n);
        } else if (a == "--batch") {
            o.batch = number(i);
        } else if (a == "--days") {
            o.days = number(i);
        } else if (a == "--page-size") {
            o.pageSize = static_cast<long>(number(i));
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            fail("usage: bench-write-wear [--seconds N] [--period S] [--sensors N] [--batch S] [--days D] "
                 "[--page-size B] [--keep]");
        }
    }
    return o;
}

// RAM file systems have no device below them, so they count no write_bytes.
bool onRamFileSystem(const std::filesystem::path& dir) {
    struct statfs fs {};
    if (statfs(dir.c_str(), &fs) != 0) fail("cannot stat the file system of " + dir.string());
    return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// A new directory on a disk-backed file system: under the current directory, else /var/tmp.
std::filesystem::path makeWorkDirectory() {
    for (const char* parent : {".", "/var/tmp"}) {
        std::error_code ec;
        auto base = std::filesystem::canonical(parent, ec);
        if (ec || onRamFileSystem(base)) continue;
        std::string pattern = (base / "bench-write-wear-XXXXXX").string();
        if (mkdtemp(pattern.data())) return pattern;
    }
    fail("no directory on a disk-backed file system (the current one and /var/tmp are RAM or not writable)");
}

// Bytes this process sent towards storage: write_bytes less cancelled_write_bytes,
// the dirty pages that a truncation dropped before they were written (the reading
// journal's, emptied after each commit).
long long writeBytes() {
    std::ifstream io("/proc/self/io");
    std::string name;
    long long value = 0, written = -1, cancelled = 0;
    while (io >> name >> value) {
        if (name == "write_bytes:") written = value;
        if (name == "cancelled_write_bytes:") cancelled = value;
    }
    if (written < 0) fail("no write_bytes in /proc/self/io (kernel without task I/O accounting?)");
    return written - cancelled;
}

// Bytes 16-17 of the SQLite header, big-endian; 1 stands for 65536.
long pageSizeOf(const std::filesystem::path& db) {
    std::ifstream f(db, std::ios::binary);
    unsigned char header[18];
    if (!f.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    long size = header[16] << 8 | header[17];
    return size == 1 ? 65536 : size;
}

// Readings that follow the daily cycle as real rooms do, rounded as the sensors report.
class RoomReadings {
public:
    explicit RoomReadings(int sensors) : sensors_(sensors) {}

    void queue(Store& store, WallTime at) {
        const std::string timestamp = timestampText(at);
        const double dayPhase =
            std::chrono::duration<double>(at.time_since_epoch()).count() / 86400.0 * 2 * 3.14159265358979;
        for (int s = 1; s <= sensors_; ++s) {
            double temperature = 22 + 4 * std::sin(dayPhase) + s * 0.1 + noise_(random_);
            double humidity = 55 + 15 * std::cos(dayPhase) - s * 0.2 + 2 * noise_(random_);
            store.readings().append({"10.0.0.5", "10.0.0.5:" + std::to_string(s), timestamp,
                                     std::round(temperature * 10) / 10, std::round(humidity * 10) / 10});
        }
    }

private:
    int sensors_;
    std::mt19937 random_{42};
    std::uniform_real_distribution<double> noise_{0.0, 1.0};
};

std::unique_ptr<Store> openStore(const std::filesystem::path& db, const Options& o) {
    auto opened = Store::open(
        StoreOptions{.path = db.string(),
                     .batchAge = std::chrono::seconds(std::lround(o.batch)),
                     .journalSyncAge = journalSyncAgeFor(std::chrono::seconds(std::lround(std::ceil(o.period)))),
                     .newFilePageSize = static_cast<int>(o.pageSize)});
    if (!opened) fail(opened.error().message);
    return std::move(opened.value());
}

}  // namespace
}  // namespace sensor

using namespace sensor;

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    const std::filesystem::path dir = makeWorkDirectory();
    const std::filesystem::path db = dir / "data.db";
    std::printf("file system path: %s\n", dir.c_str());
    std::fflush(stdout);

    RoomReadings readings(options.sensors);
    const auto cycle =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(options.period));
    {
        auto store = openStore(db, options);
        // As the server's retention thread does at start: on an empty file this only
        // marks the rollups ready.
        store->history().buildRollups();
        const WallTime now = std::chrono::system_clock::now();
        const long historySteps = static_cast<long>(options.days * 86400 / options.period);
        // About 50,000 readings per transaction: the history only has to exist, not
        // to be written as the server would.
        const long stepsPerCommit = std::max(1L, 50000L / options.sensors);
        for (long step = historySteps; step > 0; --step) {
            readings.queue(*store, now - step * cycle);
            if (step % stepsPerCommit == 0) store->readings().commit();
        }
        std::printf("history: %ld readings over %g days\n", historySteps * options.sensors, options.days);
        std::fflush(stdout);
    }
    // Closing checkpointed the history into the file, so the measured checkpoint
    // below copies the frames of the measured commits only.

    ::sync();
    const long long before = writeBytes();
    long long stored = 0, atCommits = 0;
    {
        auto store = openStore(db, options);
        // As in the server: the pollers append, the writer thread commits.
        std::jthread writer([&](std::stop_token stop) { store->readings().runWriter(stop); });
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration<double>(options.seconds);
        for (auto next = start; next < end; next += cycle) {
            std::this_thread::sleep_until(next);
            readings.queue(*store, std::chrono::system_clock::now());
            stored += options.sensors;
        }
        writer.request_stop();
        writer.join();
        store->readings().commit();
        // Written back before the close deletes the WAL, as it would be on a server that runs on.
        ::sync();
        atCommits = writeBytes() - before;
    }
    // Every WAL frame is copied into the file at a checkpoint, which SQLite runs
    // every 1000 frames; a short run may reach none, so the one at close is counted.
    ::sync();
    const long long written = writeBytes() - before;

    std::printf("page size of the database: %ld bytes\n", pageSizeOf(db));
    std::printf("readings stored: %lld (%d sensors, a cycle every %g s for %g s, commits when the oldest waited %g s)\n",
                stored, options.sensors, options.period, options.seconds, options.batch);
    std::printf("bytes written: %lld (%lld while running, %lld by the checkpoint at close)\n", written, atCommits,
                written - atCommits);
    std::printf("bytes per reading: %.0f (%.2f KB)\n", double(written) / stored, double(written) / stored / 1024);
    std::printf("before: 17.9 KB per reading (one transaction and one sync per reading)\n");

    if (options.keep) {
        std::printf("kept %s\n", dir.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}
