// The collection cycle: polls every sensor of every gateway once per period.
#pragma once

#include "alarms/alarms.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/link_stats.h"
#include "core/live_state.h"
#include "store/store.h"

#include <chrono>
#include <functional>
#include <vector>

namespace sensor {

// What a cycle writes to: the newest readings, the database, the alarm checks and
// the link statistics.
struct CollectionTargets {
    LiveState& live;
    Store& store;
    AlarmEngine& alarms;
    LinkStatsBook& links;
};

// Runs forever in its own thread: runCollection with the configured period.
void collectAllSensors(const ConfigStore& config, CollectionTargets targets);

// read_interval_sec as a period; a value that is not positive, or beyond a century,
// gives the default of 10 seconds, with a log line.
std::chrono::seconds collectionPeriod(NativeInt readIntervalSec);

// The collection loop: one poller per gateway, each in a thread of its own (the
// first in the calling one), so that a slow or dead gateway delays only its own
// sensors. A poller reads its gateway, as the configuration in force at the start
// of the cycle has it, at once and then at each tick of a fixed grid of period
// shared by all pollers. keepRunning is asked by each poller before each of its
// cycles; the call returns when every poller has stopped.
void runCollection(std::chrono::nanoseconds period, const std::function<bool()>& keepRunning,
                   const ConfigStore& config, CollectionTargets targets);

// One cycle of one gateway: opens it, reads its sensors one after another with a
// 200 ms pause after each, logs, stores, runs the alarm checks and counts each
// request and failed connection in the link statistics; at the end its readings
// are committed when the batch is due.
void pollGateway(const ModbusServer& gateway, CollectionTargets targets);

// pollGateway for each gateway in turn.
void collectOnce(const std::vector<ModbusServer>& gateways, CollectionTargets targets);

}  // namespace sensor
