#include "core/config.h"

#include "core/json_out.h"
#include "core/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sensor {

const char* const defaultCopyright =
    "<div style=\"text-align: center; padding: 20px; color: #888; font-size: 14px;\">"
    "© 2025 温湿度监控系统 · sensor 项目 · 版本 1.0</div>";

Status decodeValue(const JsonNode& n, SensorConfig& s) {
    return decodeObject(n,
                        {field("slave_id", s.SlaveID), field("name", s.Name),
                         field("temp_high", s.Alarms.TempHigh), field("temp_low", s.Alarms.TempLow),
                         field("humi_high", s.Alarms.HumiHigh), field("humi_low", s.Alarms.HumiLow),
                         field("alarm_duration", s.Alarms.AlarmDuration),
                         field("offline_timeout", s.Alarms.OfflineTimeout)},
                        "SensorConfig");
}

Status decodeValue(const JsonNode& n, ModbusServer& s) {
    return decodeObject(n,
                        {field("name", s.Name), field("ip", s.IP), field("port", s.Port),
                         field("connection_type", s.ConnectionType), field("serial_device", s.SerialDevice),
                         field("baud_rate", s.BaudRate), field("data_bits", s.DataBits), field("stop_bits", s.StopBits),
                         field("parity", s.Parity), field("register_type", s.RegisterType),
                         field("temp_register", s.TempRegister), field("humi_register", s.HumiRegister),
                         field("scale_temp", s.ScaleTemp), field("scale_humi", s.ScaleHumi),
                         field("sensors", s.Sensors)},
                        "ModbusServer");
}

Status decodeValue(const JsonNode& n, AuthConfig& a) {
    return decodeObject(n, {field("username", a.Username), field("password", a.Password)}, "auth");
}

Status decodeValue(const JsonNode& n, WebConfig& w) { return decodeObject(n, {field("port", w.Port)}, "web"); }

Status decodeValue(const JsonNode& n, EmailConfig& e) {
    return decodeObject(n,
                        {field("smtp_host", e.SMTPHost), field("smtp_port", e.SMTPPort), field("username", e.Username),
                         field("password", e.Password), field("from", e.From), field("to", e.To)},
                        "EmailConfig");
}

Status decodeValue(const JsonNode& n, Config& c) {
    return decodeObject(n,
                        {field("modbus_servers", c.ModbusServers), field("auth", c.Auth), field("web", c.Web),
                         field("read_interval_sec", c.ReadIntervalSec), field("email", c.Email),
                         field("copyright", c.Copyright), field("hourly_retention_days", c.HourlyRetentionDays),
                         field("daily_retention_days", c.DailyRetentionDays)},
                        "Config");
}

Result<Config> decodeConfig(std::string_view text) {
    Config c;
    if (auto err = decodeJsonDocument(text, c)) return *err;
    return c;
}

Config loadConfig(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fatal("配置文件打开失败:open " + path + ": " + std::strerror(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error (a directory, an I/O error) is one of decoding, as the reader sees it.
        if (n < 0) fatal("解析配置文件失败:read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);

    auto decoded = decodeConfig(text);
    if (!decoded) fatal("解析配置文件失败:" + decoded.error().message);
    Config c = std::move(decoded.value());

    if (c.Web.Port == 0) c.Web.Port = 8081;
    if (c.ReadIntervalSec == 0) c.ReadIntervalSec = 10;
    if (c.ModbusServers.empty()) fatal("配置文件中未定义任何 Modbus 服务器");
    if (c.Copyright.empty()) c.Copyright = defaultCopyright;
    return c;
}

void writeSensorMembers(JsonWriter& w, const SensorConfig& s) {
    w.key("slave_id").unsignedInteger(s.SlaveID);
    w.key("name").string(s.Name);
    w.key("temp_high").number(s.Alarms.TempHigh);
    w.key("temp_low").number(s.Alarms.TempLow);
    w.key("humi_high").number(s.Alarms.HumiHigh);
    w.key("humi_low").number(s.Alarms.HumiLow);
    w.key("alarm_duration").integer(s.Alarms.AlarmDuration);
    w.key("offline_timeout").integer(s.Alarms.OfflineTimeout);
}

namespace {

template <class T>
void writeList(JsonWriter& w, const JsonList<T>& list, void (*each)(JsonWriter&, const T&)) {
    if (list.null) {
        w.null();
        return;
    }
    w.beginArray();
    for (auto& item : list) each(w, item);
    w.endArray();
}

void writeSensor(JsonWriter& w, const SensorConfig& s) {
    w.beginObject();
    writeSensorMembers(w, s);
    w.endObject();
}

void writeServer(JsonWriter& w, const ModbusServer& s) {
    w.beginObject();
    w.key("name").string(s.Name);
    w.key("ip").string(s.IP);
    w.key("port").integer(s.Port);
    w.key("connection_type").string(s.ConnectionType);
    w.key("serial_device").string(s.SerialDevice);
    w.key("baud_rate").integer(s.BaudRate);
    w.key("data_bits").integer(s.DataBits);
    w.key("stop_bits").integer(s.StopBits);
    w.key("parity").string(s.Parity);
    w.key("register_type").string(s.RegisterType);
    w.key("temp_register").unsignedInteger(s.TempRegister);
    w.key("humi_register").unsignedInteger(s.HumiRegister);
    w.key("scale_temp").number(s.ScaleTemp);
    w.key("scale_humi").number(s.ScaleHumi);
    w.key("sensors");
    writeList(w, s.Sensors, writeSensor);
    w.endObject();
}

void writeText(JsonWriter& w, const std::string& s) { w.string(s); }

}  // namespace

std::string encodeConfig(const Config& c) {
    JsonWriter w("  ");
    w.beginObject();
    w.key("modbus_servers");
    writeList(w, c.ModbusServers, writeServer);
    w.key("auth").beginObject();
    w.key("username").string(c.Auth.Username);
    w.key("password").string(c.Auth.Password);
    w.endObject();
    w.key("web").beginObject().key("port").integer(c.Web.Port).endObject();
    w.key("read_interval_sec").integer(c.ReadIntervalSec);
    w.key("email").beginObject();
    w.key("smtp_host").string(c.Email.SMTPHost);
    w.key("smtp_port").integer(c.Email.SMTPPort);
    w.key("username").string(c.Email.Username);
    w.key("password").string(c.Email.Password);
    w.key("from").string(c.Email.From);
    w.key("to");
    writeList(w, c.Email.To, writeText);
    w.endObject();
    w.key("copyright").string(c.Copyright);
    // Written only when the file sets them, so that files without them keep their bytes.
    if (c.HourlyRetentionDays) w.key("hourly_retention_days").integer(*c.HourlyRetentionDays);
    if (c.DailyRetentionDays) w.key("daily_retention_days").integer(*c.DailyRetentionDays);
    w.endObject();
    return w.take();
}

NativeInt retentionDays(const std::optional<NativeInt>& setting, NativeInt fallback) {
    return setting && *setting > 0 ? *setting : fallback;
}

std::string connectionTypeOf(const ModbusServer& s) {
    if (!s.ConnectionType.empty()) return s.ConnectionType;
    if (!s.IP.empty()) return "tcp";
    if (!s.SerialDevice.empty()) return "serial";
    return "";
}

std::string generateSensorKey(const ModbusServer& s, uint8_t slaveID) {
    bool serial = s.ConnectionType == "serial" || (s.ConnectionType.empty() && s.IP.empty());
    return serial ? "serial:" + s.SerialDevice + ":" + std::to_string(slaveID) : s.IP + ":" + std::to_string(slaveID);
}

}  // namespace sensor
