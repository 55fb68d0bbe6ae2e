// The uplink's settings, topics and payloads, as docs/operations.md documents them.
#include "uplink/messages.h"
#include "uplink/settings.h"

#include "support/fake_clock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace sensor;
using nlohmann::json;

// Without a port, 1883 is used for plain connections and 8883 once a CA file is given. The client
// id and the topic prefix both come from the box name.
TEST(UplinkSettings, DefaultsAndRefusals) {
    MqttConfig plain;
    plain.Host = "broker.example.org";
    auto s = uplinkSettings(plain, "box7");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->port, 1883);
    EXPECT_EQ(s->clientId, "sensor-box7");
    EXPECT_EQ(s->topicPrefix, "sensor/box7");
    EXPECT_EQ(s->discoveryPrefix, "homeassistant");
    EXPECT_FALSE(s->discovery);
    // A copy of the plain settings plus a CA file, so the default port is the only thing that
    // changes.
    MqttConfig tls = plain;
    tls.CaFile = "/etc/ssl/ca.pem";
    EXPECT_EQ(uplinkSettings(tls, "box7")->port, 8883);

    // what labels a failure. change is a plain function pointer, which captureless lambdas convert
    // to. names is the config key the error message must mention.
    struct Case {
        const char* what;
        void (*change)(MqttConfig&);
        const char* names;
    };
    // Each row alters one field of a valid configuration, so a refusal can only be due to that
    // change and must name its key.
    const Case refused[] = {
        {"no host", [](MqttConfig& m) { m.Host = ""; }, "mqtt.host"},
        {"port 0", [](MqttConfig& m) { m.Port = 0; }, "mqtt.port"},
        {"port beyond 65535", [](MqttConfig& m) { m.Port = 70000; }, "mqtt.port"},
        {"wildcard in the prefix", [](MqttConfig& m) { m.TopicPrefix = "sites/+/a"; }, "mqtt.topic_prefix"},
        {"empty level", [](MqttConfig& m) { m.TopicPrefix = "sites//a"; }, "mqtt.topic_prefix"},
        {"trailing slash", [](MqttConfig& m) { m.DiscoveryPrefix = "ha/"; }, "mqtt.discovery_prefix"},
        {"certificate without key", [](MqttConfig& m) { m.CaFile = "ca"; m.CertFile = "c"; }, "mqtt.cert_file"},
        {"certificate without CA", [](MqttConfig& m) { m.CertFile = "c"; m.KeyFile = "k"; }, "mqtt.cert_file"},
        {"password without user", [](MqttConfig& m) { m.Password = "p"; }, "mqtt.password"},
        {"keep-alive too short", [](MqttConfig& m) { m.KeepaliveSec = 1; }, "mqtt.keepalive_sec"},
        {"no backlog rate", [](MqttConfig& m) { m.BacklogPerSecond = 0; }, "mqtt.backlog_per_second"},
    };
    // ASSERT_FALSE stops the test at the first row that is wrongly accepted, before r.error()
    // would be read.
    for (const Case& c : refused) {
        MqttConfig m = plain;
        c.change(m);
        auto r = uplinkSettings(m, "box7");
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().message.find(c.names), std::string::npos) << c.what << ": " << r.error().message;
    }
}

// In every case each byte other than a letter, digit, '-' or '_' becomes '_', one byte for one.
// For example "serial:/dev/ttyUSB0:12" turns ':' and '/' into a double underscore, and '+' and '#'
// cannot survive to act as wildcards.
TEST(UplinkMessages, SensorKeysBecomeOneTopicLevel) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.10:3", "192_168_1_10_3"},
        {"serial:/dev/ttyUSB0:12", "serial__dev_ttyUSB0_12"},
        {"gw-a_1:+#", "gw-a_1___"},
        {"冷库:1", "_______1"},  // each byte of two three-byte characters, and the colon
    };
    for (const auto& [key, safe] : cases) EXPECT_EQ(topicSafe(key), safe) << key;
    // Per-sensor topics are prefix, safe key, then the leaf; status and events sit directly under
    // the prefix.
    const Topics t{"sensor/box7"};
    EXPECT_EQ(t.state("serial:/dev/ttyUSB0:12"), "sensor/box7/serial__dev_ttyUSB0_12/state");
    EXPECT_EQ(t.backlog("10.0.0.1:1"), "sensor/box7/10_0_0_1_1/backlog");
    EXPECT_EQ(t.availability("10.0.0.1:1"), "sensor/box7/10_0_0_1_1/availability");
    EXPECT_EQ(t.status(), "sensor/box7/status");
    EXPECT_EQ(t.events(), "sensor/box7/events");
}

TEST(UplinkMessages, TimesCarryTheZoneOffsetOfTheirOwnDate) {
    {
        // Each braced block holds its own Zone, and the isoTime checks inside it run under that
        // zone. The offset follows each date's own rules, giving two different offsets in one zone
        // for winter and summer, and keeping half-hour offsets.
        Zone zone("Europe/Berlin");
        EXPECT_EQ(isoTime("2025-01-15 08:05:09"), "2025-01-15T08:05:09+01:00");
        EXPECT_EQ(isoTime("2025-07-15 08:05:09"), "2025-07-15T08:05:09+02:00");
    }
    {
        Zone zone("America/St_Johns");
        EXPECT_EQ(isoTime("2025-01-15 23:59:59"), "2025-01-15T23:59:59-03:30");
    }
    // Text that does not parse as a time comes back unchanged.
    EXPECT_EQ(isoTime("not a time"), "not a time");

    Zone zone("Asia/Shanghai");
    // The float noise is written as 21.9, a missing humidity becomes JSON null, and the stored
    // local time gains the zone's offset.
    const json reading = json::parse(readingPayload(21.900000000000002, std::nullopt, "2025-03-07 08:05:09"));
    EXPECT_EQ(reading, json::parse(R"({"temperature":21.9,"humidity":null,"time":"2025-03-07T08:05:09+08:00"})"));

    NotifyEvent e;
    e.kind = EventKind::End;
    e.sensorKey = "10.0.0.1:1";
    e.start = localTime(2025, 3, 7, 8, 5, 9);
    e.end = localTime(2025, 3, 7, 9, 0, 0);
    e.time = localTime(2025, 3, 7, 9, 0, 1);
    e.duration = 3291;
    // Every time field of the event is rendered with its offset, the duration keeps its seconds,
    // and sensor_key stays the raw key rather than the topic-safe form.
    const json event = json::parse(eventPayload(e));
    EXPECT_EQ(event["start_time"], "2025-03-07T08:05:09+08:00");
    EXPECT_EQ(event["end_time"], "2025-03-07T09:00:00+08:00");
    EXPECT_EQ(event["time"], "2025-03-07T09:00:01+08:00");
    EXPECT_EQ(event["duration"], 3291);
    EXPECT_EQ(event["sensor_key"], "10.0.0.1:1");
}

TEST(UplinkMessages, DiscoveryNamesEachSensorsEntitiesStablyAndFindsThemAgain) {
    MqttConfig m;
    m.Host = "h";
    m.TopicPrefix = "acme/cold-store.3";
    // The prefix's '/' and '.' become '_' in discovery topics and unique ids, while state_topic
    // keeps the prefix as written.
    const UplinkSettings s = *uplinkSettings(m, "box");
    const auto entities = discoveryOf(s, "192.168.1.10:3", "冷库 3");
    ASSERT_EQ(entities.size(), 2u);
    EXPECT_EQ(entities[0].topic, "homeassistant/sensor/acme_cold-store_3/192_168_1_10_3_temperature/config");
    const json t = json::parse(entities[0].payload), h = json::parse(entities[1].payload);
    EXPECT_EQ(t["unique_id"], "acme_cold-store_3_192_168_1_10_3_temperature");
    EXPECT_EQ(h["unique_id"], "acme_cold-store_3_192_168_1_10_3_humidity");
    EXPECT_EQ(t["device_class"], "temperature");
    EXPECT_EQ(t["unit_of_measurement"], "°C");
    EXPECT_EQ(h["unit_of_measurement"], "%");
    EXPECT_EQ(t["state_class"], "measurement");
    EXPECT_EQ(t["state_topic"], "acme/cold-store.3/192_168_1_10_3/state");
    EXPECT_EQ(t["value_template"], "{{ value_json.temperature }}");
    // In mode "all" an entity counts as available only while both the site's status topic and the
    // sensor's own availability topic say so.
    EXPECT_EQ(t["availability"], json::parse(R"([{"topic":"acme/cold-store.3/status"},
                                                  {"topic":"acme/cold-store.3/192_168_1_10_3/availability"}])"));
    EXPECT_EQ(t["availability_mode"], "all");
    EXPECT_EQ(t["device"], h["device"]) << "one device per sensor";
    EXPECT_EQ(t["device"]["name"], "冷库 3");
    // An empty name falls back to the sensor key as the device name.
    EXPECT_EQ(discoveryOf(s, "10.0.0.1:1", "")[0].payload.find("\"name\":\"10.0.0.1:1\"") != std::string::npos, true)
        << "a sensor without a name is its key";

    // discoveredSensor inverts discoveryOf: it gives back the safe key for this site's own config
    // topics. It gives nullopt for another site's prefix, an extra level, an unknown measurement
    // or a non-config topic.
    for (const Discovery& d : entities) EXPECT_EQ(discoveredSensor(s, d.topic), "192_168_1_10_3") << d.topic;
    for (const char* other : {"homeassistant/sensor/other_site/192_168_1_10_3_temperature/config",
                              "homeassistant/sensor/acme_cold-store_3/x/y_temperature/config",
                              "homeassistant/sensor/acme_cold-store_3/192_168_1_10_3_pressure/config",
                              "homeassistant/status"})
        EXPECT_EQ(discoveredSensor(s, other), std::nullopt) << other;
    EXPECT_EQ(discoveryFilter(s), "homeassistant/sensor/acme_cold-store_3/+/config");
}
