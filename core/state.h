// The process-wide shared state and its locks.
#pragma once

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

struct SensorReading {
    double Temperature = 0;
    double Humidity = 0;
    Instant Timestamp;  // when the reading was stored
};

// The alarm bookkeeping of one sensor; touched only by the collection task.
struct AlarmState {
    std::optional<Instant> TempHighStart;
    std::optional<Instant> TempLowStart;
    std::optional<Instant> HumiHighStart;
    std::optional<Instant> HumiLowStart;
    bool TempHighMailSent = false;
    bool TempLowMailSent = false;
    bool HumiHighMailSent = false;
    bool HumiLowMailSent = false;
    std::optional<Instant> OfflineStart;
    bool OfflineMailSent = false;
};

extern Config config;
extern std::shared_ptr<Database> db;

// Guards latestData and config.ModbusServers.
extern std::shared_mutex dataMutex;
extern std::map<std::string, SensorReading> latestData;

// Guards the map alarmStates only, held for one lookup or insert.
extern std::mutex alarmMutex;
extern std::map<std::string, std::shared_ptr<AlarmState>> alarmStates;

// The AlarmState of key, created on first use.
std::shared_ptr<AlarmState> alarmStateFor(const std::string& key);
