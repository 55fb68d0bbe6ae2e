/*
 * Defines the process-wide globals and hands out each sensor's AlarmState, created lazily under
 * alarmMutex and shared by pointer beyond the lock.
 */
#include "core/state.h"

Config config;
std::shared_ptr<Database> db;
std::shared_mutex dataMutex;
std::map<std::string, SensorReading> latestData;
std::mutex alarmMutex;
std::map<std::string, std::shared_ptr<AlarmState>> alarmStates;

std::shared_ptr<AlarmState> alarmStateFor(const std::string& key) {
    std::lock_guard lock(alarmMutex);
    auto& slot = alarmStates[key];
    if (!slot) slot = std::make_shared<AlarmState>();
    return slot;
}
