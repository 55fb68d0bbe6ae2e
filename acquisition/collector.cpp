/*
 * Runs the collection cycle. startPollers starts one jthread per gateway listed in the
 * configuration, and each thread runs runPoller. Each cycle, runPoller takes a fresh configuration
 * snapshot, calls pollGateway and then waits for the next tick of a GridTicker. pollGateway opens
 * the link and passes each sensor to pollSensor. pollSensor reads the values and sends them to the
 * CollectionTargets: link statistics, live state, stored readings and alarm checks. All threads
 * share the same targets, because each thread's CollectionTargets copy holds the same references.
 * A failed connection or read is reported to the offline check with no reading time.
 */
#include "acquisition/collector.h"

#include "acquisition/modbus.h"
#include "acquisition/ticker.h"
#include "alarms/alarms.h"
#include "core/format.h"
#include "core/log.h"

#include <thread>

namespace sensor {

namespace {

// Waited out through sleepFor with the poller's stop token, so a stop request need not sit through
// the pause.
constexpr auto pauseAfterSensor = std::chrono::milliseconds(200);
constexpr NativeInt defaultIntervalSec = 10;
// 100 × 366 × 24 × 3600 = 3,162,240,000 seconds, compared as long long so the product cannot
// overflow a narrower NativeInt.
constexpr long long maxIntervalSec = 100LL * 366 * 24 * 3600;

void pollSensor(ModbusConnection& conn, const ModbusServer& gateway, const SensorConfig& sensor,
                CollectionTargets& t) {
    auto values = readSensorData(conn, sensor.SlaveID, gateway);
    // The same key identifies the sensor in the live state, the stored readings and both alarm
    // checks.
    const std::string key = generateSensorKey(gateway, sensor.SlaveID);
    if (!values) {
        const std::string failure = format("传感器 %s (ID:%d) 读取失败: %v", sensor.Name, sensor.SlaveID, values.error());
        logf("[%s] %s", gateway.Name, failure);
        // The error kind goes to the link statistics, so time-outs, CRC errors and the rest are
        // counted apart.
        t.links.failed(gateway.Name, values.error().kind, failure);
        // No time means no reading, which the offline check counts against the sensor.
        t.alarms.checkOfflineAlarm(key, std::nullopt, sensor);
        return;
    }
    t.links.answered(gateway.Name);
    logf("[%s] %s (ID:%d) 温度=%.2f°C, 湿度=%.2f%%", gateway.Name, sensor.Name, sensor.SlaveID,
         values->temperature, values->humidity);
    // One instant serves both the live state and the stored timestamp, so the two always agree.
    const Instant now = nowInstant();
    t.live.update(key, SensorReading{values->temperature, values->humidity, now});
    t.readings.append({gateway.Name, key, timestampText(now.wall), values->temperature, values->humidity});
    t.alarms.checkAlarm(key, values->temperature, values->humidity, sensor);
    // Only the presence of the time matters to the offline check.
    t.alarms.checkOfflineAlarm(key, Instant{}, sensor);
}

}  // namespace

// For example, 0 or -5 gives 10 s, 30 gives 30 s, and 4,000,000,000 gives 10 s.
std::chrono::seconds collectionPeriod(NativeInt readIntervalSec) {
    if (readIntervalSec <= 0) {
        logf("read_interval_sec 为 %d，不是正数，改用默认的 %d 秒采集周期", readIntervalSec, defaultIntervalSec);
        return std::chrono::seconds(defaultIntervalSec);
    }
    // Beyond a century the grid would overflow the clock's nanoseconds.
    if (static_cast<long long>(readIntervalSec) > maxIntervalSec) {
        logf("read_interval_sec 为 %d，超过 %d 秒，改用默认的 %d 秒采集周期", readIntervalSec, maxIntervalSec,
             defaultIntervalSec);
        return std::chrono::seconds(defaultIntervalSec);
    }
    return std::chrono::seconds(readIntervalSec);
}

// targets is taken by value, but it holds only references, so the writes still reach the shared
// objects.
void pollGateway(const ModbusServer& gateway, CollectionTargets t, Resolver& resolver, std::stop_token stop) {
    auto conn = openModbusConnection(gateway, resolver);
    if (!conn) {
        const std::string failure = format("连接失败: %v", conn.error());
        logf("[%s] %s", gateway.Name, failure);
        t.links.connectFailed(gateway.Name, failure);
        // With no link, every sensor of the gateway counts as unread for this cycle.
        for (const auto& sensor : gateway.Sensors)
            t.alarms.checkOfflineAlarm(generateSensorKey(gateway, sensor.SlaveID), std::nullopt, sensor);
        return;
    }
    for (const auto& sensor : gateway.Sensors) {
        // Checked before each sensor, so a stop that arrives during a read or a pause takes effect
        // before the next sensor.
        if (stop.stop_requested()) break;
        pollSensor(*conn, gateway, sensor, t);
        sleepFor(pauseAfterSensor, stop);
    }
    // Reached both when the sensors are exhausted and when the loop stopped early.
    conn->close();
}

namespace {

void runPoller(size_t index, MonoTime start, std::chrono::nanoseconds period, std::stop_token stop,
               const std::function<bool()>& keepRunning, const std::function<void(size_t)>& cycleEnded,
               const ConfigStore& config, CollectionTargets targets) {
    GridTicker ticker{start, period};
    Resolver resolver;
    // The first cycle runs at once; later cycles wait for a tick.
    do {
        // An empty keepRunning means no limit.
        if (keepRunning && !keepRunning()) return;
        // The gateway as the configuration in force names it now.
        const auto snapshot = config.current();
        // If the configuration has shrunk and this index no longer exists, the poller ends for
        // good. Gateways added later get no poller, since startPollers counted them only once.
        if (index >= snapshot->ModbusServers.size()) return;
        pollGateway(snapshot->ModbusServers[index], targets, resolver, stop);
        if (cycleEnded) cycleEnded(index);
    } while (!stop.stop_requested() && waitForTick(ticker, stop));
}

}  // namespace

std::vector<std::jthread> startPollers(const ConfigStore& config, CollectionTargets targets,
                                       std::chrono::nanoseconds period, std::function<bool()> keepRunning,
                                       std::function<void(size_t)> cycleEnded) {
    // One start time for all pollers, so every thread ticks on the same grid.
    const MonoTime start = nowInstant().mono;
    std::vector<std::jthread> pollers;
    for (size_t i = 0; i < config.current()->ModbusServers.size(); ++i)
        pollers.emplace_back([=, &config](std::stop_token stop) {
            runPoller(i, start, period, stop, keepRunning, cycleEnded, config, targets);
        });
    return pollers;
}

}  // namespace sensor
