// One notification event: what the alarm engine and the start-up decide, what the
// outbox stores (as the JSON below) and what every channel formats. The JSON is
// the body a webhook receives, so its field names are part of the documented API.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensor {

struct NotifyEvent {
    // "alarm" (an alarm at its mail step), "end" (恢复), "reminder", "ack",
    // "downtime" (监控中断, no sensor).
    std::string kind;
    std::optional<long long> alarmId;  // the alarm_log row, once known
    std::string sensorKey;
    std::string sensorName;
    std::string gateway;
    std::string alarmType;  // "temperature_high" ...; empty for downtime
    std::string alarmName;  // "温度过高" ...
    double limit = 0;       // the offline alarm's is its timeout in minutes
    double value = 0;       // the reading; 0 for the offline alarm
    std::string start;      // "2025-03-07 08:05:09", local time
    std::string end;        // empty while the alarm runs
    long long duration = 0;  // seconds from start to end, or to the event
    std::string ackUser;    // ack
    std::string ackNote;
    std::string time;  // when the event was decided
};

// Sent, failed and waiting counts of one channel, for /metrics.
struct ChannelCounts {
    std::string name;
    std::string type;
    uint64_t sent = 0;    // messages taken
    uint64_t failed = 0;  // attempts that failed
    long long waiting = 0;
};

// The kinds a channel can take, in the order of the documentation.
inline constexpr std::string_view notifyEventKinds[] = {"alarm", "end", "reminder", "ack", "downtime"};

// The event as one compact JSON object; empty texts and an unknown alarm id are left out.
std::string eventJson(const NotifyEvent& e);
// Reads what eventJson wrote.
Result<NotifyEvent> parseEventJson(std::string_view text);

// The Chinese name of an alarm_type ("温度过高"); the type itself when unknown.
std::string alarmTypeName(std::string_view alarmType);

}  // namespace sensor
