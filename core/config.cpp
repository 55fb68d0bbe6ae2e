/*
 * Maps each configuration record onto its JSON keys through a JsonRecord table that the JSON
 * decoder and writer both walk, then loads config.json. The whole file is read, decoded, given its
 * load-time defaults and checked, and any failure ends the process. Event lists keep the names as
 * written beside the kinds those names resolve to: the write-back repeats the file's text while
 * takesEvent matches kinds. gatewayLabel and generateSensorKey share one rule for telling serial
 * gateways from network ones.
 */
#include "core/config.h"

#include "core/format.h"
#include "core/json_in.h"
#include "core/json_out.h"
#include "core/log.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

namespace sensor {

const char* const defaultCopyright =
    "<div style=\"text-align: center; padding: 20px; color: #595959; font-size: 14px;\">"
    "© 2025 温湿度监控系统 · sensor 项目 · 版本 1.0</div>";

template <>
struct JsonRecord<SensorConfig> {
    static constexpr std::string_view name = "SensorConfig";
    static void eachField(auto& s, auto&& f) {
        f("slave_id", s.SlaveID);
        f("name", s.Name);
        // The order of the calls is the order in which writeSensorMembers and encodeConfig write
        // the members, so the alarm keys follow slave_id and name in the same object.
        eachAlarmField(s.Alarms, f);
    }
};

template <>
struct JsonRecord<ModbusServer> {
    static constexpr std::string_view name = "ModbusServer";
    static void eachField(auto& s, auto&& f) {
        f("name", s.Name);
        f("ip", s.IP);
        f("port", s.Port);
        f("connection_type", s.ConnectionType);
        f("serial_device", s.SerialDevice);
        f("baud_rate", s.BaudRate);
        f("data_bits", s.DataBits);
        f("stop_bits", s.StopBits);
        f("parity", s.Parity);
        f("register_type", s.RegisterType);
        f("temp_register", s.TempRegister);
        f("humi_register", s.HumiRegister);
        f("scale_temp", s.ScaleTemp);
        f("scale_humi", s.ScaleHumi);
        f("sensors", s.Sensors);
    }
};

template <>
struct JsonRecord<AuthConfig> {
    static constexpr std::string_view name = "auth";
    static void eachField(auto& a, auto&& f) {
        f("username", a.Username);
        f("password", a.Password);
        f("password_hash", a.PasswordHash);
    }
};

template <>
struct JsonRecord<UserAccount> {
    static constexpr std::string_view name = "UserAccount";
    static void eachField(auto& u, auto&& f) {
        f("name", u.Name);
        f("role", u.Role);
        f("password_hash", u.PasswordHash);
    }
};

template <>
struct JsonRecord<WebConfig> {
    static constexpr std::string_view name = "web";
    static void eachField(auto& w, auto&& f) {
        f("port", w.Port);
        f("trusted_proxies", w.TrustedProxies);
    }
};

// Found by the records' decoder and writer through the namespaces of JsonNode and JsonWriter.
static DecodeStatus decodeValue(const JsonNode& node, EventKindList& out) {
    EventKindList list;
    if (auto failure = decodeValue(node, list.names)) return failure;
    for (const std::string& name : list.names)
        if (auto kind = eventKindNamed(name)) list.kinds.push_back(*kind);
    out = std::move(list);
    return {};
}

// Only the names reach the file; the kinds are rebuilt from them on the next decode.
static void writeValue(JsonWriter& w, const EventKindList& list) { writeValue(w, list.names); }

template <>
struct JsonRecord<EmailConfig> {
    static constexpr std::string_view name = "EmailConfig";
    static void eachField(auto& e, auto&& f) {
        f("smtp_host", e.SMTPHost);
        f("smtp_port", e.SMTPPort);
        f("username", e.Username);
        f("password", e.Password);
        f("from", e.From);
        f("to", e.To);
        f("events", e.Events);
    }
};

template <>
struct JsonRecord<NotifyChannel> {
    static constexpr std::string_view name = "NotifyChannel";
    static void eachField(auto& n, auto&& f) {
        f("type", n.Type);
        f("name", n.Name);
        f("url", n.Url);
        f("secret", n.Secret);
        f("events", n.Events);
    }
};

template <>
struct JsonRecord<MqttConfig> {
    static constexpr std::string_view name = "mqtt";
    static void eachField(auto& m, auto&& f) {
        f("host", m.Host);
        f("port", m.Port);
        f("ca_file", m.CaFile);
        f("cert_file", m.CertFile);
        f("key_file", m.KeyFile);
        f("username", m.Username);
        f("password", m.Password);
        f("client_id", m.ClientId);
        f("topic_prefix", m.TopicPrefix);
        f("keepalive_sec", m.KeepaliveSec);
        f("discovery", m.Discovery);
        f("discovery_prefix", m.DiscoveryPrefix);
        f("backlog_per_second", m.BacklogPerSecond);
    }
};

template <>
struct JsonRecord<Config> {
    static constexpr std::string_view name = "Config";
    static void eachField(auto& c, auto&& f) {
        f("modbus_servers", c.ModbusServers);
        f("auth", c.Auth);
        f("users", c.Users);
        f("web", c.Web);
        f("read_interval_sec", c.ReadIntervalSec);
        f("email", c.Email);
        f("copyright", c.Copyright);
        f("hourly_retention_days", c.HourlyRetentionDays);
        f("daily_retention_days", c.DailyRetentionDays);
        f("record_retention_days", c.RecordRetentionDays);
        f("notify", c.Notify);
        f("alarm_repeat_minutes", c.AlarmRepeatMinutes);
        f("backup_time", c.BackupTime);
        f("backup_dir", c.BackupDir);
        f("backup_keep", c.BackupKeep);
        f("mqtt", c.Mqtt);
    }
};

// c starts from the records' member defaults, so a key absent from the text keeps its default; the
// decoding error, if any, is returned instead of the Config.
Result<Config> decodeConfig(std::string_view text) {
    Config c;
    if (auto err = decodeJsonDocument(text, c)) return *err;
    return c;
}

std::string gatewayLabel(const ModbusServer& s) {
    // A set name wins over the address, whatever the connection type.
    if (!s.Name.empty()) return s.Name;
    // A serial gateway by the rule of its sensor keys.
    if (s.ConnectionType == "serial" || (s.ConnectionType.empty() && s.IP.empty())) return s.SerialDevice;
    return format("%s:%d", s.IP, s.Port);
}

namespace {

// Two sensors with one key would store their readings under each other's: the
// line that names both gateways and the slave id, when the configuration has such.
std::optional<std::string> sameSensorKey(const Config& c) {
    // The map keeps the first gateway that gave each key, so the message names the earlier gateway
    // first; the check stops at the first clash. For example, two TCP gateways on one ip with
    // different ports, each with slave 1, both give "<ip>:1", since the port is no part of the
    // key.
    std::map<std::string, const ModbusServer*> seen;
    for (const ModbusServer& gateway : c.ModbusServers)
        for (const SensorConfig& sensor : gateway.Sensors) {
            const std::string key = generateSensorKey(gateway, sensor.SlaveID);
            auto [at, added] = seen.emplace(key, &gateway);
            if (!added)
                return format("配置文件中网关 %s 与网关 %s 的从站 %d 得到相同的传感器标识 %s，请改用不同的从站地址",
                              gatewayLabel(*at->second), gatewayLabel(gateway), sensor.SlaveID, key);
        }
    return std::nullopt;
}

}  // namespace

Config loadConfig(const std::string& path) {
    // A failure to open is fatal at once; O_CLOEXEC keeps the descriptor from passing to a program
    // the process executes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fatal("配置文件打开失败:" + systemError("open " + path, errno).message);
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried; only end of file (0) ends the loop.
        if (n < 0 && errno == EINTR) continue;
        // A read error (a directory, an I/O error) is one of decoding, as the reader sees it.
        if (n < 0) fatal("解析配置文件失败:" + systemError("read " + path, errno).message);
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);

    // Decoding starts only once the whole file is in text.
    auto decoded = decodeConfig(text);
    if (!decoded) fatal("解析配置文件失败:" + decoded.error().message);
    Config c = std::move(decoded.value());

    // Decoding leaves an absent key at 0, so an explicit 0 also takes these defaults: port 8081,
    // one reading every 10 seconds.
    if (c.Web.Port == 0) c.Web.Port = 8081;
    if (c.ReadIntervalSec == 0) c.ReadIntervalSec = 10;
    // These checks follow the defaults and run in this order; the first that fails ends the
    // process.
    if (c.ModbusServers.empty()) fatal("配置文件中未定义任何 Modbus 服务器");
    if (auto clash = sameSensorKey(c)) fatal(*clash);
    if (c.Copyright.empty()) c.Copyright = defaultCopyright;
    return c;
}

// Writes the members only: the caller has opened the object and closes it.
void writeSensorMembers(JsonWriter& w, const SensorConfig& s) { writeMembers(w, s); }

std::string encodeConfig(const Config& c) {
    // Indents two spaces per level.
    JsonWriter w("  ");
    writeValue(w, c);
    return w.take();
}

// An absent setting defers to byDefault; a present one, even an empty list, takes just the kinds
// it names, so "events": [] takes nothing.
bool takesEvent(const std::optional<EventKindList>& events, EventKind kind, bool byDefault) {
    if (!events) return byDefault;
    return std::find(events->kinds.begin(), events->kinds.end(), kind) != events->kinds.end();
}

// Zero and negative values fall back too: a setting of -5 with defaultHourlyRetentionDays gives
// 366.
NativeInt retentionDays(const std::optional<NativeInt>& setting, NativeInt fallback) {
    return setting && *setting > 0 ? *setting : fallback;
}

std::string connectionTypeOf(const ModbusServer& s) {
    // An explicit type wins even when no ip or device is set; with both ip and device set and no
    // type, tcp wins.
    if (!s.ConnectionType.empty()) return s.ConnectionType;
    if (!s.IP.empty()) return "tcp";
    if (!s.SerialDevice.empty()) return "serial";
    return "";
}

std::string generateSensorKey(const ModbusServer& s, uint8_t slaveID) {
    // Serial when connection_type says so, or when it is empty and no ip is set; any other type,
    // even an unknown one, keys by ip. Device /dev/ttyUSB0 with slave 3 gives
    // "serial:/dev/ttyUSB0:3".
    bool serial = s.ConnectionType == "serial" || (s.ConnectionType.empty() && s.IP.empty());
    return serial ? "serial:" + s.SerialDevice + ":" + std::to_string(slaveID) : s.IP + ":" + std::to_string(slaveID);
}

}  // namespace sensor
