// Reading alarm_log rows, shared by the queries of store/.
#pragma once

#include "store/alarm_log.h"
#include "store/sqlite.h"

#include <optional>
#include <string>

namespace sensor {

// The alarm of a row whose first columns are id, alarm_type, threshold,
// current_value, start_time, end_time, duration, mail_sent; nothing for a row
// that cannot be read.
std::optional<AlarmEntry> alarmOfRow(const SqlRow& row, const std::string& key);

// Adds what became of the alarm: its acknowledgement, silence and deliveries.
Status completeAlarm(Connection& c, AlarmEntry& a);

}  // namespace sensor
