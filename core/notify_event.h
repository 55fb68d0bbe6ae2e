// One notification event: what the alarm engine and the start-up decide, what the
// outbox stores (as the JSON below) and what every channel formats. The JSON is
// the body a webhook receives, so its field names are part of the documented API.
#pragma once

#include "core/clock.h"
#include "core/error.h"
#include "core/vocabulary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensor {

struct NotifyEvent {
    // Alarm (an alarm at its mail step), End (恢复), Reminder, Ack, Downtime (监控中断,
    // no sensor).
    EventKind kind = EventKind::Alarm;
    std::optional<long long> alarmId;  // the alarm_log row, once known
    std::string sensorKey;
    std::string sensorName;
    std::string gateway;
    std::optional<AlarmType> alarmType;  // none for downtime
    double limit = 0;       // the offline alarm's is its timeout in minutes
    double value = 0;       // the reading; 0 for the offline alarm
    std::optional<WallTime> start;
    std::optional<WallTime> end;  // none while the alarm runs
    long long duration = 0;  // seconds from start to end, or to the event
    std::string ackUser;    // ack
    std::string ackNote;
    std::optional<WallTime> time;  // when the event was decided
};

// Sent, failed and waiting counts of one channel, for /metrics.
struct ChannelCounts {
    std::string name;
    std::string type;
    uint64_t sent = 0;    // messages taken
    uint64_t failed = 0;  // attempts that failed
    long long waiting = 0;
};

// The event as one compact JSON object, its times written by timeText ("2025-03-07
// 08:05:09" in local time unless told); empty texts, absent times and an unknown
// alarm id are left out, and alarm_name is the Chinese name of alarm_type.
std::string eventJson(const NotifyEvent& e, std::string (*timeText)(WallTime) = timestampText);
// Reads what eventJson wrote with its local times (alarm_name is not read back).
Result<NotifyEvent> parseEventJson(std::string_view text);

// The time as timestampText writes it; empty for none.
std::string timestampText(const std::optional<WallTime>& t);

}  // namespace sensor
