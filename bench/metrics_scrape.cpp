// bench-metrics-scrape: the time to build the /metrics answer for N sensors on
// N/20 gateways, all with readings and link statistics, from memory as a scrape does.
//
// usage: bench-metrics-scrape [SENSORS [SCRAPES]]   (defaults 100 and 2000)
#include "web/metrics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace sensor;

int main(int argc, char** argv) {
    const int sensors = argc > 1 ? std::atoi(argv[1]) : 100;
    const int scrapes = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (sensors < 1 || scrapes < 1) {
        std::fprintf(stderr, "usage: bench-metrics-scrape [SENSORS [SCRAPES]]\n");
        return 1;
    }
    Config config;
    config.ReadIntervalSec = 10;
    LiveState live;
    LinkStatsBook links;
    for (int i = 0; i < sensors; ++i) {
        // A new gateway starts every 20 sensors, so 100 sensors make five gateways, and sensor 45
        // becomes slave 6 on gateway 2 at 10.0.0.3.
        if (i % 20 == 0) {
            ModbusServer gateway;
            gateway.Name = "网关 " + std::to_string(i / 20);
            gateway.IP = "10.0.0." + std::to_string(i / 20 + 1);
            gateway.Port = 502;
            config.ModbusServers.push_back(gateway);
        }
        // The sensor goes on the newest gateway; i = 0 always pushes one first, so the list is
        // never empty here.
        ModbusServer& gateway = config.ModbusServers.items.back();
        SensorConfig sensor;
        sensor.SlaveID = static_cast<uint8_t>(i % 20 + 1);
        sensor.Name = "机柜 " + std::to_string(i);
        gateway.Sensors.push_back(sensor);
        // Each sensor gets its own reading under the key built from its gateway and slave, so no
        // two sensors report the same temperature.
        live.update(generateSensorKey(gateway, sensor.SlaveID), SensorReading{21.5 + i * 0.01, 45.25, nowInstant()});
        // Link statistics are kept by gateway name, so each gateway records one answer per sensor
        // on it.
        links.answered(gateway.Name);
    }
    ConfigStore configStore(config);
    const auto dir = std::filesystem::temp_directory_path() / "bench-metrics-scrape.db";
    auto store = Store::open(StoreOptions{.path = dir.string()});
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().message.c_str());
        return 1;
    }
    // The alarm callback reports every alarm type as inactive for any sensor, and the remaining
    // sources return fixed values, so the loop measures only building the answer from memory.
    const MetricSources sources{configStore, live, links, store.value()->readings(),
                                [](const std::string&) {
                                    std::vector<std::pair<AlarmType, bool>> none;
                                    for (const AlarmTypeInfo& t : alarmTypes) none.emplace_back(t.type, false);
                                    return none;
                                },
                                [] { return uint64_t{3}; }, [] { return uint64_t{1}; },
                                [] { return std::vector<ChannelCounts>{}; }, nowInstant().wall,
                                [] { return BackupOutcome{}; }};
    size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    // Each pass builds the whole text; only the last size is kept for the report.
    for (int i = 0; i < scrapes; ++i) bytes = metricsText(sources).size();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d sensors on %zu gateways: %.1f us per scrape, %zu bytes\n", sensors,
                config.ModbusServers.size(), us / scrapes, bytes);
    // The store is closed before its file is removed.
    store.value().reset();
    std::filesystem::remove(dir);
    return 0;
}
