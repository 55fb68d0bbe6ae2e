// The configuration update API: changes a sensor's alarm settings or a gateway's
// name in the shared config and writes config.json back, under dataMutex
// (exclusive) from the search through the write.
#pragma once

#include "core/config_store.h"
#include "web/http.h"

namespace sensor {

// PUT /api/sensor-config: replaces the six alarm settings of one sensor. Settings
// that cannot be meant (settingsProblem) answer 400 with the field named, before
// any sensor is looked for.
void handleUpdateSensorConfig(ConfigStore& config, const HttpRequest& req, HttpResponse& res);
// PUT /api/gateway-config: replaces the display name of one gateway.
void handleUpdateGatewayConfig(ConfigStore& config, const HttpRequest& req, HttpResponse& res);

}  // namespace sensor
