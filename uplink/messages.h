// The topics and payloads that the uplink publishes, as docs/operations.md documents them.
// Pure: every input is given.
#pragma once

#include "core/notify_event.h"
#include "uplink/settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sensor {

// The sensor key as one topic level and a Home Assistant object id: every
// character other than an ASCII letter, digit, '-' or '_' becomes '_'.
std::string topicSafe(std::string_view key);

// A stored local time ("2025-03-07 08:05:09") in ISO 8601 with the zone's offset;
// the text unchanged when it is no stored time.
std::string isoTime(std::string_view stored);

// {"temperature":21.5,"humidity":40.2,"time":"2025-03-07T08:05:09+08:00"}, the
// values to two decimals; a value that is missing is null.
std::string readingPayload(std::optional<double> temperature, std::optional<double> humidity,
                           std::string_view storedTime);

// The event as a webhook receives it, its times in ISO 8601.
std::string eventPayload(const NotifyEvent& event);

// The topics under the prefix.
struct Topics {
    std::string prefix;
    std::string status() const { return prefix + "/status"; }
    std::string events() const { return prefix + "/events"; }
    std::string state(std::string_view key) const { return sensorTopic(key, "state"); }
    std::string backlog(std::string_view key) const { return sensorTopic(key, "backlog"); }
    std::string availability(std::string_view key) const { return sensorTopic(key, "availability"); }
    std::string sensorTopic(std::string_view key, std::string_view leaf) const {
        return prefix + "/" + topicSafe(key) + "/" + std::string(leaf);
    }
};

// One retained message of Home Assistant's discovery.
struct Discovery {
    std::string topic;
    std::string payload;  // empty: removes the entity
};

// The node id under which this server's entities are discovered: its topic prefix made safe.
std::string discoveryNode(const UplinkSettings& s);
// The filter that matches every discovery topic of this server's entities.
std::string discoveryFilter(const UplinkSettings& s);
// The temperature and humidity entities of a sensor, one device named name.
std::vector<Discovery> discoveryOf(const UplinkSettings& s, std::string_view key, std::string_view name);
// The sensor key made safe that a discovery topic of this server names; nothing
// for another server's topic.
std::optional<std::string> discoveredSensor(const UplinkSettings& s, std::string_view topic);

}  // namespace sensor
