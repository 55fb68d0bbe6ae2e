// bench-journal-append: the CPU cost of one reading's way into the journal (its
// encoding, checksum and write to the page cache) and the bytes it takes in the file.
//
// Opens a journal in a new directory under the current one, appends COUNT readings
// of the shape the pollers write (sensor key "10.0.0.5:N", a gateway name in
// Chinese) in a first lap that grows the file, then in a lap of the grown file,
// then again with a sync after each 20 of them as the writer would once per cycle,
// and prints CPU time per append and per sync, and bytes per record.
//
// usage: bench-journal-append [COUNT]   (default 200000)
#include "store/journal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 200000;
    const std::string dir = "bench-journal-" + std::to_string(::getpid());
    std::filesystem::create_directory(dir);
    auto opened = sensor::Journal::open(dir + "/data.db-readings");
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message.c_str());
        return 1;
    }
    sensor::Journal journal = std::move(opened.value());
    sensor::JournalRecord r{0, "一号网关", "", "2025-03-07 08:05:09", 21.5, 43.25};
    uint64_t seq = 0;
    const auto appendAll = [&](bool syncs) {
        for (long i = 0; i < count; ++i) {
            r.seq = ++seq;
            r.sensorKey = "10.0.0.5:" + std::to_string(i % 20 + 1);
            r.temperature = 20 + static_cast<double>(i % 100) / 10;
            if (auto err = journal.append(r)) {
                std::fprintf(stderr, "%s\n", err->message.c_str());
                std::exit(1);
            }
            if (syncs && i % 20 == 19) journal.sync();
        }
    };
    // A first lap grows the file; the lap measured then finds it whole, as the
    // journal of a running site does.
    double start = cpuSeconds();
    appendAll(false);
    const double growing = cpuSeconds() - start;
    for (int i = 0; i < 2; ++i) {
        journal.switchFiles();
        journal.emptyInactive();
    }
    start = cpuSeconds();
    appendAll(false);
    const double appending = cpuSeconds() - start;
    // The lap's length, walked by the layout that store/journal.h states.
    std::ifstream in(dir + "/data.db-readings.0", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 16;
    long records = 0;
    while (at + 5 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xA5) {
        uint32_t n = 0;
        std::memcpy(&n, bytes.data() + at + 1, 4);
        at += 9 + n;
        ++records;
    }
    std::printf("records %ld of %ld in a file of %zu B; bytes per record %.1f\n", records, count, bytes.size(),
                static_cast<double>(at - 16) / static_cast<double>(records));
    for (int i = 0; i < 2; ++i) {
        journal.switchFiles();
        journal.emptyInactive();
    }
    start = cpuSeconds();
    appendAll(true);
    const double syncing = cpuSeconds() - start - appending;
    std::printf("CPU per append: %.0f ns (%.0f ns in the lap that grew the file)\n", appending / count * 1e9,
                growing / count * 1e9);
    std::printf("CPU per sync after 20 appends: %.1f us\n", syncing / static_cast<double>(count / 20) * 1e6);
    std::filesystem::remove_all(dir);
}
