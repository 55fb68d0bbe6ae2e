// The configuration update API: changes a sensor's alarm settings or a gateway's
// name in the shared config and writes config.json back, under dataMutex
// (exclusive) from the search through the write.
#pragma once

#include "core/config_store.h"
#include "store/records.h"
#include "web/http.h"

#include <functional>
#include <optional>
#include <string>

namespace sensor {

// What refuses a change: the status and the message of the error object.
struct Refusal {
    int status;
    std::string message;
};

// Applies change to a new snapshot, writes config.json and answers 200
// {"status":"ok"}, or the refusal, or 500 when the file cannot be written (the
// change then stays in memory until the next start). What changed goes to the
// audit trail in the request's login's name, written or not.
void changeAndAnswer(ConfigStore& config, Records& records, const HttpRequest& req, HttpResponse& res,
                     const std::function<std::optional<Refusal>(Config&)>& change);

// PUT /api/sensor-config: replaces the six alarm settings of one sensor. Settings
// that cannot be meant (settingsProblem) answer 400 with the field named, before
// any sensor is looked for.
void handleUpdateSensorConfig(ConfigStore& config, Records& records, const HttpRequest& req, HttpResponse& res);
// PUT /api/gateway-config: replaces the display name of one gateway.
void handleUpdateGatewayConfig(ConfigStore& config, Records& records, const HttpRequest& req, HttpResponse& res);

}  // namespace sensor
