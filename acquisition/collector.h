// The collection cycle: polls every sensor of every gateway once per period.
#pragma once

#include "acquisition/resolver.h"
#include "alarms/alarms.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/link_stats.h"
#include "core/live_state.h"
#include "store/readings.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace sensor {

// What a cycle writes to: the newest readings, the stored readings, the alarm checks
// and the link statistics.
struct CollectionTargets {
    LiveState& live;
    Readings& readings;
    AlarmEngine& alarms;
    LinkStatsBook& links;
};

// read_interval_sec as a period; a value that is not positive, or beyond a century,
// gives the default of 10 seconds, with a log line.
std::chrono::seconds collectionPeriod(NativeInt readIntervalSec);

// The pollers: one thread per gateway of the configuration, so that a slow or dead
// gateway delays only its own sensors. A poller reads its gateway, as the
// configuration in force at the start of the cycle has it, at once and then at each
// tick of a fixed grid of period shared by all pollers, until its stop is requested
// (it then stops between two sensors) or keepRunning, asked before each cycle, says
// no. cycleEnded, when given, is called with the gateway's index after each cycle,
// whatever its outcome. The caller owns the threads: it requests their stop and
// joins them.
std::vector<std::jthread> startPollers(const ConfigStore& config, CollectionTargets targets,
                                       std::chrono::nanoseconds period, std::function<bool()> keepRunning = {},
                                       std::function<void(size_t)> cycleEnded = {});

// One cycle of one gateway: opens it (a host name looked up by resolver), reads its
// sensors one after another with a 200 ms pause after each, logs, queues each
// reading for the store, runs the alarm checks and counts each request and failed
// connection in the link statistics. A stop request ends the cycle between sensors.
void pollGateway(const ModbusServer& gateway, CollectionTargets targets, Resolver& resolver,
                 std::stop_token stop = {});

}  // namespace sensor
