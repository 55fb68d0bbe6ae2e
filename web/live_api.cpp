/*
 * Builds the JSON of the live endpoints from a configuration snapshot and the readings of
 * LiveState. sensorViews joins each configured sensor to its reading by generated key, and the
 * handlers encode those copies with JsonWriter and pass the text to answerJson with status 200.
 * Online status compares a reading's monotonic time against three read intervals, while the wall
 * time is only what gets shown.
 */
#include "web/live_api.h"

#include "core/clock.h"
#include "core/format.h"
#include "core/json_out.h"
#include "web/respond.h"

#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace sensor {

namespace {

// One sensor as the handlers need it: its identity from the configuration, and its reading once
// one has arrived.
struct SensorView {
    std::string key;
    std::string name;
    std::string ip;
    uint8_t slaveID;
    std::optional<SensorReading> reading;
};

// Every configured sensor with its reading, in configuration order, copied under the lock.
std::vector<SensorView> sensorViews(const Config& config, const LiveState& live) {
    std::vector<SensorView> views;
    // Fetched once, so every sensor of one answer is matched against the same set of readings.
    const auto readings = live.all();
    for (const ModbusServer& server : config.ModbusServers) {
        for (const SensorConfig& sensor : server.Sensors) {
            // The key is made from the gateway and the slave ID; a sensor whose key has no entry
            // in readings keeps an empty reading.
            SensorView v{generateSensorKey(server, sensor.SlaveID), sensor.Name, server.IP, sensor.SlaveID, {}};
            if (auto it = readings.find(v.key); it != readings.end()) v.reading = it->second;
            views.push_back(std::move(v));
        }
    }
    return views;
}

// Three read intervals, saturated so that a huge interval cannot overflow.
std::chrono::nanoseconds onlineTimeout(NativeInt readIntervalSec) {
    using ns = std::chrono::nanoseconds;
    // The largest number of seconds whose triple still fits in long long nanoseconds, about 3.07e9
    // seconds.
    constexpr long long maxSeconds = std::numeric_limits<long long>::max() / 3 / 1000000000;
    // A zero or negative interval gives a zero timeout, so no sensor is online.
    if (readIntervalSec <= 0) return ns(0);
    // Above that bound the timeout saturates at the largest duration instead of overflowing.
    if (readIntervalSec > maxSeconds) return ns::max();
    // Example: an interval of 10 s gives 30 s.
    return std::chrono::seconds(3 * static_cast<long long>(readIntervalSec));
}

}  // namespace

bool isOnline(const std::optional<SensorReading>& reading, NativeInt readIntervalSec, MonoTime now) {
    // Without a reading a sensor is offline. With one, its age must be strictly below the timeout,
    // so a reading exactly 30 s old at a 10 s interval is offline.
    return reading && now - reading->Timestamp.mono < onlineTimeout(readIntervalSec);
}

void handleServers(const ConfigStore& config, const HttpRequest&, HttpResponse& res) {
    // The snapshot is held for the whole encoding, so servers stays valid.
    const auto snapshot = config.current();
    const std::vector<ModbusServer>& servers = snapshot->ModbusServers.items;
    JsonWriter w;
    w.beginArray();
    for (const ModbusServer& s : servers) {
        w.beginObject();
        w.key("name").string(gatewayLabel(s));
        w.key("ip").string(s.IP);
        w.key("port").integer(s.Port);
        w.key("connection_type").string(connectionTypeOf(s));
        // serial_device is written only for gateways that have one.
        if (!s.SerialDevice.empty()) w.key("serial_device").string(s.SerialDevice);
        w.key("sensors").beginArray();
        for (const SensorConfig& sensor : s.Sensors) {
            w.beginObject();
            w.key("key").string(generateSensorKey(s, sensor.SlaveID));
            writeSensorMembers(w, sensor);
            w.endObject();
        }
        w.endArray();
        w.endObject();
    }
    w.endArray();
    answerJson(res, 200, w.take());
}

void handleLatest(const ConfigStore& config, const LiveState& live, const HttpRequest&,
                  HttpResponse& res) {
    // A map sorts the keys; a later sensor with the same key replaces the earlier one.
    std::map<std::string, SensorView> byKey;
    for (SensorView& v : sensorViews(*config.current(), live)) byKey.insert_or_assign(v.key, std::move(v));
    JsonWriter w;
    w.beginObject();
    for (const auto& [key, v] : byKey) {
        w.key(key).beginObject();
        // The members go out in alphabetical order (humidity, name, temperature, timestamp), with
        // nulls for a sensor that has no reading yet.
        if (v.reading) w.key("humidity").number(v.reading->Humidity);
        else w.key("humidity").null();
        w.key("name").string(v.name);
        if (v.reading) {
            w.key("temperature").number(v.reading->Temperature);
            w.key("timestamp").string(timestampText(v.reading->Timestamp.wall));
        } else {
            w.key("temperature").null();
            w.key("timestamp").null();
        }
        w.endObject();
    }
    w.endObject();
    answerJson(res, 200, w.take());
}

void handleSensorsStatus(const ConfigStore& config, const LiveState& live, const AlarmStates& alarms,
                         const AlarmActions& actions, const HttpRequest&, HttpResponse& res) {
    const auto snapshot = config.current();
    std::vector<SensorView> views = sensorViews(*snapshot, live);
    // A configuration without sensors answers the JSON literal null, not an empty array.
    if (views.empty()) {
        answerJson(res, 200, "null");
        return;
    }
    // One instant for every sensor, so all of them in one answer are judged against the same now.
    const MonoTime now = nowInstant().mono;
    JsonWriter w;
    w.beginArray();
    for (const SensorView& v : views) {
        const bool online = isOnline(v.reading, snapshot->ReadIntervalSec, now);
        w.beginObject();
        w.key("key").string(v.key);
        w.key("name").string(v.name);
        w.key("ip").string(v.ip);
        w.key("slave_id").unsignedInteger(v.slaveID);
        w.key("online").boolean(online);
        // An offline sensor reports 0 for both values even when an old reading exists; last_seen
        // still shows that reading's time, or "" when there is none.
        w.key("temperature").number(online ? v.reading->Temperature : 0);
        w.key("humidity").number(online ? v.reading->Humidity : 0);
        w.key("last_seen").string(v.reading ? timestampText(v.reading->Timestamp.wall) : "");
        w.key("alarms").beginArray();
        // alarms gives every type with its flag; only the raised ones are written, by wire name.
        for (const auto& [type, raised] : alarms(v.key))
            if (raised) w.string(wireName(type));
        w.endArray();
        // silenceOf may be unset, and then no silence members are written.
        if (auto silence = actions.silenceOf ? actions.silenceOf(v.key) : std::nullopt) {
            w.key("silenced_until").string(silence->until);
            w.key("silence_note").string(silence->note);
        }
        w.endObject();
    }
    w.endArray();
    answerJson(res, 200, w.take());
}

}  // namespace sensor
