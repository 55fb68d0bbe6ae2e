// The newest reading of every sensor, kept in memory for the live API.
// Written by the pollers, read by the HTTP threads; guards itself.
#pragma once

#include "core/clock.h"

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace sensor {

struct SensorReading {
    double Temperature = 0;
    double Humidity = 0;
    Instant Timestamp;  // when the reading was stored
};

class LiveState {
public:
    // Replaces the sensor's newest reading.
    void update(const std::string& key, const SensorReading& reading);
    std::optional<SensorReading> find(const std::string& key) const;
    // Every sensor's newest reading, copied at one moment.
    std::map<std::string, SensorReading> all() const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, SensorReading> readings_;
};

}  // namespace sensor
