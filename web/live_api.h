// The live data API: the configured gateways and sensors with the newest readings
// held in memory. Each handler copies what it needs under dataMutex (shared) and
// encodes after releasing it.
#pragma once

#include "core/config_store.h"
#include "core/live_state.h"
#include "web/http.h"

namespace sensor {

// GET /api/servers: every gateway with its display name, connection type and sensors.
void handleServers(const ConfigStore& config, const HttpRequest& req, HttpResponse& res);
// GET /api/latest: sensor key -> newest reading (nulls before the first).
void handleLatest(const ConfigStore& config, const LiveState& live, const HttpRequest& req, HttpResponse& res);
// GET /api/sensors-status: every sensor, online while its reading is younger than
// three read intervals; null when no gateway has a sensor.
void handleSensorsStatus(const ConfigStore& config, const LiveState& live, const HttpRequest& req, HttpResponse& res);

}  // namespace sensor
