// The records of config.json, its loading and encoding, and the two rules
// that address a gateway: the connection type and the sensor key.
#pragma once

#include "core/error.h"
#include "core/json_record.h"
#include "core/vocabulary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sensor {

// Integers of config.json have the platform's native width: 64 bits on x86-64,
// 32 bits on ARMv7.
using NativeInt = long;

struct AlarmSettings {
    double TempHigh = 0, TempLow = 0, HumiHigh = 0, HumiLow = 0;
    NativeInt AlarmDuration = 0;   // seconds
    NativeInt OfflineTimeout = 0;  // minutes
    // How far back inside its limit a value must come to end an alarm (°C, %);
    // absent is 0, and is not written, so that files without it keep their bytes.
    std::optional<double> TempDeadband = std::nullopt, HumiDeadband = std::nullopt;
};

// The JSON keys of the alarm settings, which sit flat in the object of their owner
// (a sensor, a request that changes one) as part of its JsonRecord table.
void eachAlarmField(auto& alarms, auto&& f) {
    f("temp_high", alarms.TempHigh);
    f("temp_low", alarms.TempLow);
    f("humi_high", alarms.HumiHigh);
    f("humi_low", alarms.HumiLow);
    f("alarm_duration", alarms.AlarmDuration);
    f("offline_timeout", alarms.OfflineTimeout);
    f("temp_deadband", alarms.TempDeadband);
    f("humi_deadband", alarms.HumiDeadband);
}

struct SensorConfig {
    uint8_t SlaveID = 0;
    std::string Name;
    AlarmSettings Alarms;
};

struct ModbusServer {
    std::string Name;
    std::string IP;
    NativeInt Port = 0;
    std::string ConnectionType;
    std::string SerialDevice;
    NativeInt BaudRate = 0;
    NativeInt DataBits = 0;
    NativeInt StopBits = 0;
    std::string Parity;
    std::string RegisterType;
    uint16_t TempRegister = 0;
    uint16_t HumiRegister = 0;
    double ScaleTemp = 0;
    double ScaleHumi = 0;
    JsonList<SensorConfig> Sensors;
};

// The administrator's login of config.json.
struct AuthConfig {
    std::string Username;
    std::string Password;
    // Replaces Password when set: what a change of the password in the dashboard
    // writes, so that the file keeps no password in the clear.
    std::optional<std::string> PasswordHash = std::nullopt;
};

// A personal login beside auth's.
struct UserAccount {
    std::string Name;
    std::string Role;          // "viewer", "operator" or "admin"
    std::string PasswordHash;  // as password_hash.h makes it
};

struct WebConfig {
    NativeInt Port = 0;
    // Addresses of reverse proxies whose X-Forwarded-For names the client.
    std::optional<JsonList<std::string>> TrustedProxies = std::nullopt;
};

// The event kinds that a channel takes, as its events setting lists them: the names
// as written, which the write-back keeps (a name that is no kind takes nothing),
// and the kinds they name, read when the document is decoded.
struct EventKindList {
    JsonList<std::string> names;
    std::vector<EventKind> kinds;
};

struct EmailConfig {
    std::string SMTPHost;
    NativeInt SMTPPort = 0;
    std::string Username;
    std::string Password;
    std::string From;
    JsonList<std::string> To;
    // The event kinds mailed; absent: those mailedByDefault (core/vocabulary.h), alarms only.
    std::optional<EventKindList> Events = std::nullopt;
};

// One chat robot or webhook that notifications go to.
struct NotifyChannel {
    std::string Type;    // "wecom", "dingtalk", "feishu" or "webhook"
    std::string Name;    // names the channel in the database, the log and /metrics
    std::string Url;     // holds the robot's key or token: never logged whole
    std::string Secret;  // signs the requests when set
    // The event kinds sent; absent: those sentByDefault (core/vocabulary.h).
    std::optional<EventKindList> Events = std::nullopt;
};

// The MQTT uplink to a broker (uplink/uplink.h). Absent members take the defaults
// that uplink/settings.h states.
struct MqttConfig {
    std::string Host;
    std::optional<NativeInt> Port = std::nullopt;
    std::optional<std::string> CaFile = std::nullopt;  // TLS when set
    // The client's certificate and key, for a broker that asks for one.
    std::optional<std::string> CertFile = std::nullopt, KeyFile = std::nullopt;
    std::optional<std::string> Username = std::nullopt, Password = std::nullopt;
    std::optional<std::string> ClientId = std::nullopt;
    std::optional<std::string> TopicPrefix = std::nullopt;
    std::optional<NativeInt> KeepaliveSec = std::nullopt;
    std::optional<bool> Discovery = std::nullopt;  // Home Assistant discovery
    std::optional<std::string> DiscoveryPrefix = std::nullopt;
    std::optional<NativeInt> BacklogPerSecond = std::nullopt;  // readings of a backlog sent per second
};

struct Config {
    JsonList<ModbusServer> ModbusServers;
    AuthConfig Auth;
    std::optional<JsonList<UserAccount>> Users;  // absent is not written back
    WebConfig Web;
    NativeInt ReadIntervalSec = 0;
    EmailConfig Email;
    std::string Copyright;
    // Days that hourly and daily rollups are kept; absent or not positive means the default.
    std::optional<NativeInt> HourlyRetentionDays;
    std::optional<NativeInt> DailyRetentionDays;
    // Days that kept readings (one per half hour, all during alarms) are kept.
    std::optional<NativeInt> RecordRetentionDays;
    std::optional<JsonList<NotifyChannel>> Notify;  // absent is not written back
    // Minutes between reminders of an alarm that is open and not acknowledged; absent or 0: none.
    std::optional<NativeInt> AlarmRepeatMinutes;
    // The daily backup of the database (store/backup.h): "HH:MM" local time, the
    // directory, how many files are kept; absent ones take the defaults.
    std::optional<std::string> BackupTime;
    std::optional<std::string> BackupDir;
    std::optional<NativeInt> BackupKeep;
    std::optional<MqttConfig> Mqtt;  // absent: no uplink
};

// Whether the event kind goes to a channel whose events setting is this, where
// byDefault says whether it goes without one.
bool takesEvent(const std::optional<EventKindList>& events, EventKind kind, bool byDefault);

// The defaults of the retention settings: a year and ten years for the rollups.
constexpr NativeInt defaultHourlyRetentionDays = 366;
constexpr NativeInt defaultDailyRetentionDays = 3660;
// Five years and a leap day or so: what rules for medicines' storage ask at least.
constexpr NativeInt defaultRecordRetentionDays = 1830;
// A retention setting as it applies.
NativeInt retentionDays(const std::optional<NativeInt>& setting, NativeInt fallback);

// The footer used when config.json has no copyright text.
extern const char* const defaultCopyright;

// Decodes one JSON document into a Config, without defaults or checks.
// Keys match without regard to letter case, in document order; the text after the
// first complete value is not read. An empty document gives the error "EOF".
Result<Config> decodeConfig(std::string_view text);

// Reads path, applies the load-time defaults and checks that a gateway is
// configured; ends the process with the fatal line on any failure.
Config loadConfig(const std::string& path);

class JsonWriter;
// The members of a sensor's settings, in declared order, into an open object.
void writeSensorMembers(JsonWriter& w, const SensorConfig& s);

// The whole config as indented JSON, members in declared order, no final newline.
std::string encodeConfig(const Config& c);

// The gateway as the log, the dashboard and the notifications name it: its name,
// else its serial device or "ip:port".
std::string gatewayLabel(const ModbusServer& server);

// The effective connection type: connection_type when set, else "tcp" with an ip,
// else "serial" with a serial device, else the empty text (cannot be opened).
std::string connectionTypeOf(const ModbusServer& server);

// "serial:<device>:<id>" for serial gateways, "<ip>:<id>" otherwise.
std::string generateSensorKey(const ModbusServer& server, uint8_t slaveID);

}  // namespace sensor
