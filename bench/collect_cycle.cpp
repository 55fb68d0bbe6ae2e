// bench-collect-cycle: the cost of collection cycles over N simulated sensors.
//
// Starts sensor-sim on loopback, stores into a fresh SQLite file and runs whole
// cycles (read, log, store, insert, alarm checks) with the 200 ms pauses skipped,
// then the reading transaction and the insert on their own. Prints CPU time of
// this process (the simulator's is not counted) and wall time.
//
// usage: bench-collect-cycle [SENSORS [CYCLES]]   (defaults 100 and 5; SENSORS 1..255)
#include "acquisition/collector.h"
#include "acquisition/modbus.h"
#include "core/clock.h"
#include "core/log.h"
#include "store/store.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace sensor {
namespace {

using Seconds = std::chrono::duration<double>;

Seconds cpuTime() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return Seconds(t.tv_sec + t.tv_nsec / 1e9);
}

struct Measure {
    Seconds cpu, wall;
};

template <class F>
Measure measure(F&& run) {
    const Seconds cpu0 = cpuTime();
    const auto wall0 = std::chrono::steady_clock::now();
    run();
    return {cpuTime() - cpu0, std::chrono::steady_clock::now() - wall0};
}

void print(const char* what, const Measure& m, long count) {
    std::printf("  %-34s CPU %8.1f us   wall %8.1f us   (%ld)\n", what, m.cpu.count() * 1e6 / count,
                m.wall.count() * 1e6 / count, count);
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench-collect-cycle: %s\n", message.c_str());
    std::exit(1);
}

// sensor-sim answering slaves 1..sensors; returns its pid and port.
std::pair<pid_t, int> startSimulator(int sensors) {
    int out[2];
    if (pipe(out) != 0) fail("pipe failed");
    pid_t pid = fork();
    if (pid < 0) fail("fork failed");
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const std::string slaves = "1-" + std::to_string(sensors);
        execl(SIMULATOR_BINARY, SIMULATOR_BINARY, "--port", "0", "--slaves", slaves.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[256];
    int port = 0;
    if (!in || !fgets(line, sizeof line, in) || std::sscanf(line, "listening on 127.0.0.1:%d", &port) != 1) {
        fail("sensor-sim did not start");
    }
    fclose(in);
    return {pid, port};
}

}  // namespace
}  // namespace sensor

using namespace sensor;

int main(int argc, char** argv) {
    const int sensors = argc > 1 ? std::atoi(argv[1]) : 100;
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 5;
    if (sensors < 1 || sensors > 255 || cycles < 1) fail("usage: bench-collect-cycle [SENSORS(1..255) [CYCLES]]");

    auto [simPid, port] = startSimulator(sensors);
    char dirTemplate[] = "/tmp/bench-collect-XXXXXX";
    if (!mkdtemp(dirTemplate)) fail("mkdtemp failed");
    const std::string dir = dirTemplate;

    // The database as the server opens it.
    if (chdir(dir.c_str()) != 0) fail("chdir failed");
    auto opened = Store::open(StoreOptions{});
    if (!opened) fail(opened.error().message);
    Store& store = *opened.value();
    LiveState live;
    AlarmEngine alarms(store.alarmLog(), store.records(), store.readings(), [](NotifyEvent, AlarmRowRef) {});
    LinkStatsBook links;
    const CollectionTargets targets{live, store.readings(), alarms, links};

    ModbusServer gateway;
    gateway.Name = "bench";
    gateway.IP = "127.0.0.1";
    gateway.Port = port;
    gateway.ScaleTemp = 0.1;
    gateway.ScaleHumi = 0.1;
    for (int id = 1; id <= sensors; ++id) {
        SensorConfig s;
        s.SlaveID = static_cast<uint8_t>(id);
        s.Name = "sensor " + std::to_string(id);
        s.Alarms.TempHigh = 100;
        s.Alarms.HumiHigh = 100;
        s.Alarms.OfflineTimeout = 5;
        gateway.Sensors.push_back(s);
    }

    // Real time, but the pauses between sensors are skipped; log lines are formatted
    // and dropped instead of written to the terminal.
    ClockSource noPauses = systemClock();
    noPauses.sleepFor = [](std::chrono::nanoseconds, std::stop_token) {};
    setClockSource(noPauses);
    setLogSink([](std::string_view) {});

    const long readings = static_cast<long>(sensors) * cycles;
    Resolver resolver;
    pollGateway(gateway, targets, resolver);  // warm-up: first connection, statement cache, alarm records
    Measure whole = measure([&] {
        for (int c = 0; c < cycles; ++c) pollGateway(gateway, targets, resolver);
    });

    Measure reads = measure([&] {
        Resolver resolver;
        for (int c = 0; c < cycles; ++c) {
            auto conn = openModbusConnection(gateway, resolver);
            if (!conn) fail(conn.error().message);
            for (const auto& s : gateway.Sensors) {
                if (auto r = readSensorData(*conn, s.SlaveID, gateway); !r) fail(r.error().message);
            }
            conn->close();
        }
    });

    Measure inserts = measure([&] {
        const std::string stamp = timestampText(nowInstant().wall);
        for (long i = 0; i < readings; ++i) {
            store.readings().append({"bench", "127.0.0.1:" + std::to_string(i % 255 + 1), stamp, 23.4, 56.7});
            // One commit per gateway cycle, as the collection makes them.
            if ((i + 1) % sensors == 0) store.readings().commit();
        }
    });

    setLogSink(nullptr);
    kill(simPid, SIGTERM);
    waitpid(simPid, nullptr, 0);
    opened.value().reset();
    if (chdir("/") != 0) fail("chdir failed");
    std::filesystem::remove_all(dir);

    std::printf("collection cycle: %d sensors on one gateway, %d cycles, 200 ms pauses skipped\n", sensors, cycles);
    print("whole cycle, per sensor", whole, readings);
    print("reading transaction (loopback)", reads, readings);
    print("insert into sensor_data (a commit per cycle)", inserts, readings);
    std::printf("  whole cycle CPU: %.3f ms per cycle of %d sensors\n", whole.cpu.count() * 1e3 / cycles, sensors);
    return 0;
}
