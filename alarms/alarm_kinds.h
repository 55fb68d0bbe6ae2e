// The five alarms of a sensor as one table beside the alarm types' (core/vocabulary.h,
// which says what each watches): the setting that arms each, how long an episode
// lasts before its mail, and its log lines. One episode state machine (alarms.h)
// runs them all.
#pragma once

#include "core/clock.h"
#include "core/config.h"
#include "core/vocabulary.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace sensor {

// What one check of one alarm saw.
struct Observation {
    AlarmType type;
    const std::string& key;
    const SensorConfig& sensor;
    double limit;  // the setting in force
    double value;  // the reading; 0 for the connection-loss alarm
};

// The log lines of one family of alarms.
struct AlarmTexts {
    std::string (*started)(const Observation&);
    std::string (*mailed)(const Observation&);  // the mail step has run and the row is queued
    std::string (*ended)(const Observation&);
};

struct AlarmKind {
    AlarmType type;
    double (*limit)(const SensorConfig&);  // 0 switches the alarm off, and so does a negative one unless anySign
    bool anySign;  // a negative limit arms the alarm too (temperatures below zero)
    // How far back inside the limit a value must come to end the alarm; never negative.
    double (*deadband)(const SensorConfig&);
    NativeInt (*wait)(const SensorConfig&);   // whole waitUnits from the first abnormal check to the mail
    std::chrono::seconds waitUnit;
    const AlarmTexts* texts;
};

inline constexpr size_t alarmKindCount = alarmTypes.size();
// In the order of AlarmType, which is the order the checks run.
extern const std::array<AlarmKind, alarmKindCount> alarmKinds;

// The alarm of the type.
inline const AlarmKind& alarmKind(AlarmType type) { return alarmKinds[static_cast<size_t>(type)]; }

// Whether the kind's alarm is switched on by this limit.
bool armed(const AlarmKind& kind, double limit);

// A setting that cannot be meant: its JSON key and a message that names it.
struct SettingProblem {
    std::string field;
    std::string message;
};

// The first setting that cannot be meant: a lower limit at or above the upper one
// while both are armed, a humidity limit outside 0 to 100, a negative dead band,
// a negative duration or
// timeout; nothing when the settings can all stand.
std::optional<SettingProblem> settingsProblem(const AlarmSettings& settings);

}  // namespace sensor
