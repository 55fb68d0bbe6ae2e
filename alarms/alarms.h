// Threshold alarms and connection-loss alarms, run by the collection task after
// each reading of a sensor. Each alarm that lasts long enough is mailed once and
// recorded as one alarm_log row, which the end of the episode closes.
#pragma once

#include "core/clock.h"
#include "core/config.h"

#include <optional>
#include <string>

// Checks a successful reading against the sensor's four limits.
void checkAlarm(const std::string& key, double temp, double humi, const SensorConfig& sensor);

// One of the four threshold alarms of a sensor: start and mailSent are that alarm's
// fields of the sensor's AlarmState; a threshold of 0 or less switches it off.
void checkSingleAlarm(std::optional<Instant>& start, bool& mailSent, double threshold, double value, bool isHigh,
                      NativeInt duration, const std::string& key, const std::string& alarmType, const Instant& now);

// Tracks whether the sensor answers: onlineTime is present when it answered this cycle.
void checkOfflineAlarm(const std::string& key, const std::optional<Instant>& onlineTime,
                       const SensorConfig& sensor);
