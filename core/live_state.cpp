/*
 * Holds each sensor's newest reading behind a reader-writer lock: update overwrites under the
 * exclusive lock, while find and all read under the shared one and return copies.
 */
#include "core/live_state.h"

#include <mutex>

namespace sensor {

void LiveState::update(const std::string& key, const SensorReading& reading) {
    std::unique_lock lock(mutex_);
    readings_[key] = reading;
}

std::optional<SensorReading> LiveState::find(const std::string& key) const {
    std::shared_lock lock(mutex_);
    if (auto it = readings_.find(key); it != readings_.end()) return it->second;
    return std::nullopt;
}

std::map<std::string, SensorReading> LiveState::all() const {
    std::shared_lock lock(mutex_);
    return readings_;
}

}  // namespace sensor
