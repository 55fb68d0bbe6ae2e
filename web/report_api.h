// The printable report: one sensor or all of them over a day or a month.
#pragma once

#include "core/config_store.h"
#include "store/history.h"
#include "store/records.h"
#include "web/http.h"

namespace sensor {

// GET /api/report?period=2026-12 (a month) or 2026-12-15 (a day)[&sensor_key=K]:
// each sensor (all when no key is given) with its limits, the count, lowest,
// highest and average of its values, the time out of range and offline inside the
// period, and each alarm episode that overlaps it with its peak and
// acknowledgement; then the verification of the kept records. 400 for another
// period, 404 for a sensor not configured.
void handleReport(const ConfigStore& config, History& history, Records& records, const HttpRequest& req,
                  HttpResponse& res);

}  // namespace sensor
