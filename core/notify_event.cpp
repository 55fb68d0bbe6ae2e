#include "core/notify_event.h"

#include "core/json_in.h"
#include "core/json_out.h"

namespace sensor {

template <>
struct JsonRecord<NotifyEvent> {
    static constexpr std::string_view name = "NotifyEvent";
    static void eachField(auto& e, auto&& f) {
        f("event", e.kind);
        f("alarm_id", e.alarmId);
        f("sensor_key", e.sensorKey);
        f("sensor_name", e.sensorName);
        f("gateway", e.gateway);
        f("alarm_type", e.alarmType);
        f("alarm_name", e.alarmName);
        f("limit", e.limit);
        f("value", e.value);
        f("start_time", e.start);
        f("end_time", e.end);
        f("duration", e.duration);
        f("ack_user", e.ackUser);
        f("ack_note", e.ackNote);
        f("time", e.time);
    }
};

std::string eventJson(const NotifyEvent& e) {
    JsonWriter w;
    w.beginObject();
    JsonRecord<NotifyEvent>::eachField(e, [&](std::string_view key, const auto& member) {
        using T = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<T, std::string>) {
            if (member.empty() && key != "event") return;
        }
        if constexpr (std::is_same_v<T, std::optional<long long>>) {
            if (!member) return;
        }
        writeMember(w, key, member);
    });
    w.endObject();
    return w.take();
}

Result<NotifyEvent> parseEventJson(std::string_view text) {
    NotifyEvent e;
    if (auto err = decodeJsonDocument(text, e)) return *err;
    return e;
}

std::string alarmTypeName(std::string_view type) {
    if (type == "temperature_high") return "温度过高";
    if (type == "temperature_low") return "温度过低";
    if (type == "humidity_high") return "湿度过高";
    if (type == "humidity_low") return "湿度过低";
    if (type == "offline") return "连接中断";
    return std::string(type);
}

}  // namespace sensor
