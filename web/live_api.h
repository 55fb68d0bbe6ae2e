// The live data API: the configured gateways and sensors with the newest readings
// held in memory. Each handler copies what it needs under dataMutex (shared) and
// encodes after releasing it.
#pragma once

#include "core/config_store.h"
#include "core/live_state.h"
#include "core/vocabulary.h"
#include "web/alarm_api.h"
#include "web/http.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sensor {

// Every alarm type of a sensor with whether that alarm is raised now (its episode
// has reached the mail step and not ended).
using AlarmStates = std::function<std::vector<std::pair<AlarmType, bool>>(const std::string& sensorKey)>;

// A sensor is online while its newest reading is younger than three read intervals
// (on the monotonic clock).
bool isOnline(const std::optional<SensorReading>& reading, NativeInt readIntervalSec, MonoTime now);

// GET /api/servers: every gateway with its display name, connection type and sensors.
void handleServers(const ConfigStore& config, const HttpRequest& req, HttpResponse& res);
// GET /api/latest: sensor key -> newest reading (nulls before the first).
void handleLatest(const ConfigStore& config, const LiveState& live, const HttpRequest& req, HttpResponse& res);
// GET /api/sensors-status: every sensor, online while its reading is younger than
// three read intervals, with the types of its alarms raised now; null when no
// gateway has a sensor.
// A silenced sensor also has its silence's end and note.
void handleSensorsStatus(const ConfigStore& config, const LiveState& live, const AlarmStates& alarms,
                         const AlarmActions& actions, const HttpRequest& req, HttpResponse& res);

}  // namespace sensor
