/*
 * Converts a NotifyEvent to and from its JSON form. One field list drives both directions.
 * eventJson walks it with a visitor that skips absent optionals and empty strings and writes enums
 * by their wire names. parseEventJson hands the record to decodeJsonDocument, which reaches the
 * enum and time decoders below by overload lookup. Times go out through the caller's timeText but
 * come back only through parseTimestamp.
 */
#include "core/notify_event.h"

#include "core/json_in.h"
#include "core/json_out.h"

namespace sensor {

template <>
struct JsonRecord<NotifyEvent> {
    static constexpr std::string_view name = "NotifyEvent";
    // The order of these calls is the key order of the object eventJson writes.
    static void eachField(auto& e, auto&& f) {
        f("event", e.kind);
        f("alarm_id", e.alarmId);
        f("sensor_key", e.sensorKey);
        f("sensor_name", e.sensorName);
        f("gateway", e.gateway);
        f("alarm_type", e.alarmType);  // and alarm_name after it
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

namespace {

// A wire name of the table into its enum.
template <class T>
DecodeStatus decodeName(const JsonNode& node, T& out, std::optional<T> (*named)(std::string_view),
                        std::string_view what) {
    std::string text;
    if (auto failure = decodeValue(node, text)) return failure;
    const std::optional<T> value = named(text);
    // An unknown wire name fails the whole decode with its text quoted: "event":"alarmx" gives
    // unknown event kind "alarmx".
    if (!value) return DecodeFailure{"unknown " + std::string(what) + " \"" + text + "\"", {}};
    out = *value;
    return {};
}

}  // namespace

// Found by the record's decoder through the namespace of JsonNode.
static DecodeStatus decodeValue(const JsonNode& node, EventKind& out) {
    return decodeName(node, out, eventKindNamed, "event kind");
}

static DecodeStatus decodeValue(const JsonNode& node, AlarmType& out) {
    return decodeName(node, out, alarmTypeNamed, "alarm type");
}

static DecodeStatus decodeValue(const JsonNode& node, WallTime& out) {
    std::string text;
    if (auto failure = decodeValue(node, text)) return failure;
    const auto time = parseTimestamp(text);
    // A text that parseTimestamp rejects fails the decode rather than leaving the time unset.
    if (!time) return DecodeFailure{"cannot read time \"" + text + "\"", {}};
    out = *time;
    return {};
}

std::string eventJson(const NotifyEvent& e, std::string (*timeText)(WallTime)) {
    JsonWriter w;
    w.beginObject();
    JsonRecord<NotifyEvent>::eachField(e, [&](std::string_view key, const auto& member) {
        using T = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<T, EventKind>) {
            w.key(key).string(wireName(member));
        } else if constexpr (std::is_same_v<T, std::optional<AlarmType>>) {
            // No alarm type, as for downtime, writes neither alarm_type nor alarm_name.
            if (!member) return;
            w.key(key).string(wireName(*member));
            w.key("alarm_name").string(typeInfo(*member).chineseName);
        } else if constexpr (std::is_same_v<T, std::optional<WallTime>>) {
            if (member) w.key(key).string(timeText(*member));
        } else if constexpr (std::is_same_v<T, std::string>) {
            // Empty strings are left out, so an empty field and an absent key read back alike.
            if (!member.empty()) w.key(key).string(member);
        } else if constexpr (std::is_same_v<T, std::optional<long long>>) {
            // Limit, value and duration fall to the last branch and are written even when zero.
            if (member) writeMember(w, key, *member);
        } else {
            writeMember(w, key, member);
        }
    });
    w.endObject();
    return w.take();
}

Result<NotifyEvent> parseEventJson(std::string_view text) {
    NotifyEvent e;
    // On failure the partly filled event is dropped and only the error returned.
    if (auto err = decodeJsonDocument(text, e)) return *err;
    return e;
}

std::string timestampText(const std::optional<WallTime>& t) { return t ? timestampText(*t) : std::string(); }

}  // namespace sensor
