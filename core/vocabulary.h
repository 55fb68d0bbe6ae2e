// The words that the alarms, the notifications, the uplink, the web API and the
// store share: the kinds of notification events and the types of alarms, each an
// enum with one table of its names and texts. Inside the program they are the
// enums; the wire names are what the outbox JSON, the webhook body, config.json's
// events lists, alarm_log.alarm_type, the log, /metrics and the API carry, converted
// where a text comes in or goes out.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace sensor {

enum class EventKind { Alarm, End, Reminder, Ack, Downtime };

struct EventKindInfo {
    EventKind kind;
    std::string_view name;  // the wire name
    // What opens its message: "✅ 恢复正常". An alarm event's are its alarm type's.
    std::string_view icon, label;
    bool mailedByDefault;  // mailed when the email block has no events setting
    bool sentByDefault;    // sent to a robot or webhook that has no events setting
    bool published;        // published by the MQTT uplink
};

// Every kind, in the order of the enum and of the documentation.
inline constexpr std::array<EventKindInfo, 5> eventKinds{{
    {EventKind::Alarm, "alarm", "", "", true, true, true},
    {EventKind::End, "end", "✅", "恢复正常", false, true, true},
    {EventKind::Reminder, "reminder", "⏰", "报警仍未恢复", false, false, false},
    {EventKind::Ack, "ack", "👌", "报警已确认", false, false, true},
    {EventKind::Downtime, "downtime", "⚠️", "监控中断", false, true, true},
}};

constexpr const EventKindInfo& kindInfo(EventKind kind) { return eventKinds[static_cast<size_t>(kind)]; }
constexpr std::string_view wireName(EventKind kind) { return kindInfo(kind).name; }
// The kind of a wire name; nothing for any other text.
std::optional<EventKind> eventKindNamed(std::string_view name);

// In the order that the checks of a reading run: the four limits, then the answer.
enum class AlarmType { TemperatureHigh, TemperatureLow, HumidityHigh, HumidityLow, Offline };

// What an alarm type watches: a reading's value, or whether the sensor answers.
enum class Watch { Temperature, Humidity, Answer };

struct AlarmTypeInfo {
    AlarmType type;
    std::string_view name;         // the wire name
    std::string_view chineseName;  // in messages and mails: "温度过高"
    Watch watch;
    bool above;  // a value above the limit is abnormal, else one below (Answer: a missing answer is)
    // What opens the message of its alarm event, the label also its mail's subject.
    std::string_view icon, label;
};

// Every type, in the order of the enum.
inline constexpr std::array<AlarmTypeInfo, 5> alarmTypes{{
    {AlarmType::TemperatureHigh, "temperature_high", "温度过高", Watch::Temperature, true, "🚨", "温湿度报警"},
    {AlarmType::TemperatureLow, "temperature_low", "温度过低", Watch::Temperature, false, "🚨", "温湿度报警"},
    {AlarmType::HumidityHigh, "humidity_high", "湿度过高", Watch::Humidity, true, "🚨", "温湿度报警"},
    {AlarmType::HumidityLow, "humidity_low", "湿度过低", Watch::Humidity, false, "🚨", "温湿度报警"},
    {AlarmType::Offline, "offline", "连接中断", Watch::Answer, true, "🔌", "连接中断"},
}};

constexpr const AlarmTypeInfo& typeInfo(AlarmType type) { return alarmTypes[static_cast<size_t>(type)]; }
constexpr std::string_view wireName(AlarmType type) { return typeInfo(type).name; }
// The type of a wire name (an alarm_log row's alarm_type); nothing for any other text.
std::optional<AlarmType> alarmTypeNamed(std::string_view name);

}  // namespace sensor
