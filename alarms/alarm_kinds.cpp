/*
 * Fills the table of the five alarm kinds and checks alarm settings against it. Each row gives the
 * limit getter, whether a negative limit arms the alarm, the dead band, the wait and its unit, and
 * the log texts. The four threshold kinds share one set of texts and wait alarm_duration seconds.
 * The connection-loss kind uses offline_timeout both as its limit and as its wait in minutes, and
 * it has no band. settingsProblem arms limits through the same table and armed.
 */
#include "alarms/alarm_kinds.h"

#include "core/log.h"

#include <algorithm>

namespace sensor {

namespace {

using namespace std::chrono_literals;

const AlarmTexts thresholdTexts{
    [](const Observation& o) { return logText("[%s] %s 超限开始: %.2f", o.key, wireName(o.type), o.value); },
    [](const Observation& o) { return logText("[%s] %s 报警邮件已发送", o.key, wireName(o.type)); },
    [](const Observation& o) { return logText("[%s] %s 恢复正常", o.key, wireName(o.type)); },
};

const AlarmTexts offlineTexts{
    [](const Observation& o) { return logText("[%s] 连接中断开始", o.key); },
    [](const Observation& o) {
        return logText("[%s] 离线告警邮件已发送（超时 %d 分钟）", o.key, o.sensor.Alarms.OfflineTimeout);
    },
    [](const Observation& o) { return logText("[%s] 连接恢复正常", o.key); },
};

NativeInt alarmDuration(const SensorConfig& s) { return s.Alarms.AlarmDuration; }

// A negative band from a hand-edited file counts as none.
double band(const std::optional<double>& setting) { return std::max(0.0, setting.value_or(0)); }
double temperatureBand(const SensorConfig& s) { return band(s.Alarms.TempDeadband); }
double humidityBand(const SensorConfig& s) { return band(s.Alarms.HumiDeadband); }
double noBand(const SensorConfig&) { return 0; }

}  // namespace

// Row order must match AlarmType, because alarmKind indexes this array by the type's value.
const std::array<AlarmKind, alarmKindCount> alarmKinds{{
    {AlarmType::TemperatureHigh, [](const SensorConfig& s) { return s.Alarms.TempHigh; }, true, temperatureBand,
     alarmDuration, 1s, &thresholdTexts},
    {AlarmType::TemperatureLow, [](const SensorConfig& s) { return s.Alarms.TempLow; }, true, temperatureBand,
     alarmDuration, 1s, &thresholdTexts},
    {AlarmType::HumidityHigh, [](const SensorConfig& s) { return s.Alarms.HumiHigh; }, false, humidityBand,
     alarmDuration, 1s, &thresholdTexts},
    {AlarmType::HumidityLow, [](const SensorConfig& s) { return s.Alarms.HumiLow; }, false, humidityBand,
     alarmDuration, 1s, &thresholdTexts},
    {AlarmType::Offline, [](const SensorConfig& s) { return static_cast<double>(s.Alarms.OfflineTimeout); }, false,
     noBand, [](const SensorConfig& s) { return s.Alarms.OfflineTimeout; }, 60s, &offlineTexts},
}};

// Temperatures arm at any nonzero limit, so -5 works as a low limit; humidity and connection loss
// arm only above zero, so 0 or -3 switches them off.
bool armed(const AlarmKind& kind, double limit) { return kind.anySign ? limit != 0 : limit > 0; }

std::optional<SettingProblem> settingsProblem(const AlarmSettings& a) {
    // A throwaway sensor carries the settings, so that the table's getters, which take a
    // SensorConfig, can read them.
    SensorConfig sensor;
    sensor.Alarms = a;
    // By the table, so that a limit counts as armed exactly when the checks watch it.
    auto on = [&](AlarmType type) {
        const AlarmKind& kind = alarmKind(type);
        return armed(kind, kind.limit(sensor));
    };
    auto percent = [](double v) { return v >= 0 && v <= 100; };
    // The order of the limits is checked only when both are armed: TempLow 30 with TempHigh 0
    // passes, because the high alarm is off.
    if (on(AlarmType::TemperatureLow) && on(AlarmType::TemperatureHigh) && a.TempLow >= a.TempHigh)
        return SettingProblem{"temp_low", "温度下限 (temp_low) 必须低于温度上限 (temp_high)"};
    // The range applies even to a disarmed humidity limit, so 0 passes and -1 fails.
    if (!percent(a.HumiHigh)) return SettingProblem{"humi_high", "湿度上限 (humi_high) 必须在 0 到 100 之间"};
    if (!percent(a.HumiLow)) return SettingProblem{"humi_low", "湿度下限 (humi_low) 必须在 0 到 100 之间"};
    if (on(AlarmType::HumidityLow) && on(AlarmType::HumidityHigh) && a.HumiLow >= a.HumiHigh)
        return SettingProblem{"humi_low", "湿度下限 (humi_low) 必须低于湿度上限 (humi_high)"};
    // An absent dead band reads as 0 and passes.
    if (a.TempDeadband.value_or(0) < 0) return SettingProblem{"temp_deadband", "温度回差 (temp_deadband) 不能为负数"};
    if (a.HumiDeadband.value_or(0) < 0) return SettingProblem{"humi_deadband", "湿度回差 (humi_deadband) 不能为负数"};
    if (a.AlarmDuration < 0) return SettingProblem{"alarm_duration", "超限持续时间 (alarm_duration) 不能为负数"};
    if (a.OfflineTimeout < 0) return SettingProblem{"offline_timeout", "连接中断超时 (offline_timeout) 不能为负数"};
    return std::nullopt;
}

}  // namespace sensor
