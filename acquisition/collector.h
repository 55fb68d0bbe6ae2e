// The collection cycle: polls every sensor of every gateway once per period.
#pragma once

#include "alarms/alarms.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/live_state.h"
#include "store/store.h"

#include <chrono>
#include <functional>
#include <vector>

namespace sensor {

// What a cycle writes to: the newest readings, the database and the alarm checks.
struct CollectionTargets {
    LiveState& live;
    Store& store;
    AlarmEngine& alarms;
};

// Runs forever in its own thread: runCollection with the configured period.
void collectAllSensors(const ConfigStore& config, CollectionTargets targets);

// read_interval_sec as a period; a value that is not positive, or beyond a century,
// gives the default of 10 seconds, with a log line.
std::chrono::seconds collectionPeriod(NativeInt readIntervalSec);

// The collection loop: a cycle over the gateways of the configuration in force at
// its start, at once, then one per tick of a fixed grid of period. keepRunning is
// asked before each cycle.
void runCollection(std::chrono::nanoseconds period, const std::function<bool()>& keepRunning,
                   const ConfigStore& config, CollectionTargets targets);

// One cycle over the gateways, in order: opens each, reads its sensors one after
// another with a 200 ms pause after each, logs, stores and runs the alarm checks;
// at the end of a gateway's turn its readings are committed when the batch is due.
void collectOnce(const std::vector<ModbusServer>& gateways, CollectionTargets targets);

}  // namespace sensor
