// Threshold alarms and connection-loss alarms, run by the collection task after
// each reading of a sensor.
#pragma once

#include "core/clock.h"
#include "core/config.h"

#include <optional>
#include <string>

// Checks a successful reading against the sensor's four limits.
void checkAlarm(const std::string& key, double temp, double humi, const SensorConfig& sensor);

// Tracks whether the sensor answers: onlineTime is present when it answered this cycle.
void checkOfflineAlarm(const std::string& key, const std::optional<Instant>& onlineTime,
                       const SensorConfig& sensor);
