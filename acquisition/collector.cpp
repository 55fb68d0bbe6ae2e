#include "acquisition/collector.h"

#include "acquisition/modbus.h"
#include "acquisition/ticker.h"
#include "alarms/alarms.h"
#include "core/format.h"
#include "core/log.h"

#include <thread>

namespace sensor {

namespace {

constexpr auto pauseAfterSensor = std::chrono::milliseconds(200);
constexpr NativeInt defaultIntervalSec = 10;
constexpr long long maxIntervalSec = 100LL * 366 * 24 * 3600;

void pollSensor(ModbusConnection& conn, const ModbusServer& gateway, const SensorConfig& sensor,
                CollectionTargets& t) {
    ReadFault fault = ReadFault::Other;
    auto values = readSensorData(conn, sensor.SlaveID, gateway, &fault);
    const std::string key = generateSensorKey(gateway, sensor.SlaveID);
    if (!values) {
        const std::string failure = format("传感器 %s (ID:%d) 读取失败: %v", sensor.Name, sensor.SlaveID, values.error());
        logf("[%s] %s", gateway.Name, failure);
        t.links.record(gateway.Name, fault, failure);
        t.alarms.checkOfflineAlarm(key, std::nullopt, sensor);
        return;
    }
    t.links.record(gateway.Name, ReadFault::None, {});
    logf("[%s] %s (ID:%d) 温度=%.2f°C, 湿度=%.2f%%", gateway.Name, sensor.Name, sensor.SlaveID,
         values->temperature, values->humidity);
    const Instant now = nowInstant();
    t.live.update(key, SensorReading{values->temperature, values->humidity, now});
    t.store.append({gateway.Name, key, timestampText(now.wall), values->temperature, values->humidity});
    t.alarms.checkAlarm(key, values->temperature, values->humidity, sensor);
    // Only the presence of the time matters to the offline check.
    t.alarms.checkOfflineAlarm(key, Instant{}, sensor);
}

}  // namespace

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

void pollGateway(const ModbusServer& gateway, CollectionTargets t) {
    auto conn = openModbusConnection(gateway);
    if (!conn) {
        const std::string failure = format("连接失败: %v", conn.error());
        logf("[%s] %s", gateway.Name, failure);
        t.links.connectFailed(gateway.Name, failure);
        for (const auto& sensor : gateway.Sensors)
            t.alarms.checkOfflineAlarm(generateSensorKey(gateway, sensor.SlaveID), std::nullopt, sensor);
        return;
    }
    for (const auto& sensor : gateway.Sensors) {
        pollSensor(*conn, gateway, sensor, t);
        sleepFor(pauseAfterSensor);
    }
    t.store.commitIfDue();
    conn->close();
}

void collectOnce(const std::vector<ModbusServer>& gateways, CollectionTargets t) {
    for (const auto& gateway : gateways) pollGateway(gateway, t);
}

void runPoller(size_t index, MonoTime start, std::chrono::nanoseconds period,
               const std::function<bool()>& keepRunning, const ConfigStore& config, CollectionTargets targets) {
    GridTicker ticker{start, period};
    while (keepRunning()) {
        // The gateway as the configuration in force names it now.
        const auto snapshot = config.current();
        if (index >= snapshot->ModbusServers.size()) return;
        pollGateway(snapshot->ModbusServers[index], targets);
        waitForTick(ticker);
    }
}

void runCollection(std::chrono::nanoseconds period, const std::function<bool()>& keepRunning,
                   const ConfigStore& config, CollectionTargets targets) {
    const MonoTime start = nowInstant().mono;
    const size_t gateways = config.current()->ModbusServers.size();
    std::vector<std::thread> pollers;
    for (size_t i = 1; i < gateways; ++i)
        pollers.emplace_back([&, i] { runPoller(i, start, period, keepRunning, config, targets); });
    if (gateways > 0) runPoller(0, start, period, keepRunning, config, targets);
    for (auto& poller : pollers) poller.join();
}

void collectAllSensors(const ConfigStore& config, CollectionTargets targets) {
    runCollection(collectionPeriod(config.current()->ReadIntervalSec), [] { return true; }, config, targets);
}

}  // namespace sensor
