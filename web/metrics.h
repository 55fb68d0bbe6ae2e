// GET /metrics: the Prometheus text exposition (format 0.0.4) of the sensors, the
// gateway links, the backups and the process, built from memory alone (no SQL), for a
// Prometheus server that scrapes every board of a site.
#pragma once

#include "core/clock.h"
#include "core/config_store.h"
#include "core/link_stats.h"
#include "core/live_state.h"
#include "core/notify_event.h"
#include "store/backup.h"
#include "store/readings.h"
#include "web/http.h"
#include "web/live_api.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sensor {

// The MQTT uplink's state, for its metrics.
struct UplinkMetrics {
    bool connected = false;
    uint64_t published = 0;  // readings the broker acknowledged
    long long waiting = 0;   // readings not yet acknowledged
};

// What the metrics are made of. The functions are asked at each scrape.
struct MetricSources {
    const ConfigStore& config;
    const LiveState& live;
    const LinkStatsBook& links;
    const Readings& readings;  // its counters only
    AlarmStates alarms;
    std::function<uint64_t()> mailsSent;
    std::function<uint64_t()> mailsFailed;
    std::function<std::vector<ChannelCounts>()> channels;  // of the notifications
    WallTime started;
    std::function<BackupOutcome()> backup;
    std::function<std::optional<UplinkMetrics>()> uplink = {};  // nothing without an uplink
};

// The exposition text.
std::string metricsText(const MetricSources& sources);

void handleMetrics(const MetricSources& sources, const HttpRequest& req, HttpResponse& res);

// A label value as the format requires: backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace sensor
