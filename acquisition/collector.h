// The collection cycle: polls every sensor of every gateway once per period.
#pragma once

#include "core/config.h"

#include <chrono>
#include <functional>
#include <vector>

// Runs forever in its own thread: runCollection with the configured period.
void collectAllSensors();

// read_interval_sec as a period; a value that is not positive, or beyond a century,
// gives the default of 10 seconds, with a log line.
std::chrono::seconds collectionPeriod(NativeInt readIntervalSec);

// The collection loop: a cycle at once, then one per tick of a fixed grid of
// period. keepRunning is asked before each cycle.
void runCollection(std::chrono::nanoseconds period, const std::function<bool()>& keepRunning);

// One cycle over the gateways, in order: opens each, reads its sensors one after
// another with a 200 ms pause after each, logs, stores and runs the alarm checks.
void collectOnce(const std::vector<ModbusServer>& gateways);
