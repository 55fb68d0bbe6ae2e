/*
 * Free-standing checkAlarm and checkOfflineAlarm that accept their arguments and do nothing.
 */
#include "alarms/alarms.h"

void checkAlarm(const std::string&, double, double, const SensorConfig&) {}

void checkOfflineAlarm(const std::string&, const std::optional<Instant>&, const SensorConfig&) {}
