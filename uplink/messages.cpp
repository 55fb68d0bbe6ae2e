/*
 * Builds the MQTT topic names and JSON payloads of the uplink from the arguments alone: sensor
 * keys made into one topic level, stored times made ISO 8601, readings rounded to two decimals,
 * and one retained discovery message per sensor and quantity. discoveryOf and discoveredSensor
 * share one topic shape, prefix/sensor/node/objectId/config, where objectId is the safe key, "_"
 * and the quantity's field, so discoveredSensor can strip a topic back to the safe key.
 */
#include "uplink/messages.h"

#include "core/clock.h"
#include "core/json_out.h"

#include <array>
#include <cmath>

namespace sensor {

namespace {

struct Quantity {
    const char* field;  // of the reading payload, and the object id's suffix
    const char* name;
    const char* deviceClass;
    const char* unit;
};

// Each field must equal the key readingPayload writes, because the value_template built from it
// reads value_json.<field>.
constexpr std::array<Quantity, 2> quantities{{
    {"temperature", "温度", "temperature", "°C"},
    {"humidity", "湿度", "humidity", "%"},
}};

// Two decimals, as the log and the dashboard show them: the scaled registers'
// doubles (21.900000000000002) would otherwise reach every consumer's display.
void optionalNumber(JsonWriter& w, std::optional<double> v) {
    // For example 21.900000000000002 * 100 rounds to 2190, giving 21.9; NaN and infinities become
    // null, since JSON has no number for them.
    if (v && std::isfinite(*v)) w.number(std::round(*v * 100) / 100);
    else w.null();
}

std::string discoveryTopic(const UplinkSettings& s, std::string_view objectId) {
    return s.discoveryPrefix + "/sensor/" + discoveryNode(s) + "/" + std::string(objectId) + "/config";
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes one '_' per byte, and distinct keys
// can give the same text, as "a.b" and "a b" both give "a_b".
std::string topicSafe(std::string_view key) {
    std::string out(key);
    for (char& c : out)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            c = '_';
    return out;
}

std::string isoTime(std::string_view stored) {
    if (auto t = parseTimestamp(stored)) return isoTimeText(*t);
    return std::string(stored);
}

std::string readingPayload(std::optional<double> temperature, std::optional<double> humidity,
                           std::string_view storedTime) {
    JsonWriter w;
    w.beginObject();
    optionalNumber(w.key("temperature"), temperature);
    optionalNumber(w.key("humidity"), humidity);
    w.key("time").string(isoTime(storedTime));
    w.endObject();
    return w.take();
}

std::string eventPayload(const NotifyEvent& event) { return eventJson(event, isoTimeText); }

std::string discoveryNode(const UplinkSettings& s) { return topicSafe(s.topicPrefix); }

std::string discoveryFilter(const UplinkSettings& s) { return discoveryTopic(s, "+"); }

// unique_id joins the node and the object id; the device identifier joins the node and the safe
// key, so both quantities of one sensor group under one device, and availability mode "all" needs
// both the server status and the sensor's availability to be online.
std::vector<Discovery> discoveryOf(const UplinkSettings& s, std::string_view key, std::string_view name) {
    const Topics topics{s.topicPrefix};
    const std::string node = discoveryNode(s);
    const std::string sensor = topicSafe(key);
    std::vector<Discovery> list;
    for (const Quantity& q : quantities) {
        const std::string objectId = sensor + "_" + q.field;
        JsonWriter w;
        w.beginObject();
        w.key("name").string(q.name);
        w.key("unique_id").string(node + "_" + objectId);
        w.key("object_id").string(objectId);
        w.key("device_class").string(q.deviceClass);
        w.key("state_class").string("measurement");
        w.key("unit_of_measurement").string(q.unit);
        // The raw key is given, since Topics::state applies topicSafe itself.
        w.key("state_topic").string(topics.state(key));
        w.key("value_template").string(std::string("{{ value_json.") + q.field + " }}");
        w.key("availability").beginArray();
        for (const std::string& topic : {topics.status(), topics.availability(key)})
            w.beginObject().key("topic").string(topic).endObject();
        w.endArray();
        w.key("availability_mode").string("all");
        w.key("device").beginObject();
        w.key("identifiers").strings({node + "_" + sensor});
        w.key("name").string(name.empty() ? key : name);
        w.key("manufacturer").string("sensor");
        w.key("model").string("Modbus RTU");
        w.endObject();
        w.endObject();
        list.push_back({discoveryTopic(s, objectId), w.take()});
    }
    return list;
}

// For example, prefix "homeassistant" and topic prefix "sensor/host" give head
// "homeassistant/sensor/sensor_host/"; topic "…/room_1_temperature/config" yields "room_1".
std::optional<std::string> discoveredSensor(const UplinkSettings& s, std::string_view topic) {
    const std::string head = s.discoveryPrefix + "/sensor/" + discoveryNode(s) + "/";
    constexpr std::string_view tail = "/config";
    // The strict size test rejects an empty object id between head and tail.
    if (topic.size() <= head.size() + tail.size() || !topic.starts_with(head) || !topic.ends_with(tail))
        return std::nullopt;
    const std::string_view objectId = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    // A deeper topic is not one of these discovery topics.
    if (objectId.find('/') != std::string_view::npos) return std::nullopt;
    for (const Quantity& q : quantities) {
        const std::string suffix = std::string("_") + q.field;
        // The id must be longer than the suffix, so "_humidity" alone names no key.
        if (objectId.size() > suffix.size() && objectId.ends_with(suffix))
            return std::string(objectId.substr(0, objectId.size() - suffix.size()));
    }
    return std::nullopt;
}

}  // namespace sensor
