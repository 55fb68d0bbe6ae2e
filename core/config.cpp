#include "core/config.h"

#include "core/json_out.h"
#include "core/log.h"
#include "core/state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

const char* const defaultCopyright =
    "<div style=\"text-align: center; padding: 20px; color: #888; font-size: 14px;\">"
    "© 2025 温湿度监控系统 · sensor 项目 · 版本 1.0</div>";

Status decodeValue(const JsonNode& n, SensorConfig& s) {
    return decodeObject(n,
                        {field("slave_id", s.SlaveID), field("name", s.Name), field("temp_high", s.TempHigh),
                         field("temp_low", s.TempLow), field("humi_high", s.HumiHigh), field("humi_low", s.HumiLow),
                         field("alarm_duration", s.AlarmDuration), field("offline_timeout", s.OfflineTimeout)},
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
                         field("copyright", c.Copyright)},
                        "Config");
}

Result<Config> decodeConfig(std::string_view text) {
    Config c;
    if (auto err = decodeJsonDocument(text, c)) return *err;
    return c;
}

void loadConfig(const std::string& path) {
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
    config = std::move(c);
}

void writeSensorMembers(JsonWriter& w, const SensorConfig& s) {
    w.key("slave_id").unsignedInteger(s.SlaveID);
    w.key("name").string(s.Name);
    w.key("temp_high").number(s.TempHigh);
    w.key("temp_low").number(s.TempLow);
    w.key("humi_high").number(s.HumiHigh);
    w.key("humi_low").number(s.HumiLow);
    w.key("alarm_duration").integer(s.AlarmDuration);
    w.key("offline_timeout").integer(s.OfflineTimeout);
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

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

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
    w.endObject();
    return w.take();
}

Status writeConfigFile(const Config& c, const std::string& path) {
    namespace fs = std::filesystem;
    std::string text = encodeConfig(c);

    // Write where the file really lives, so a symbolic link stays a link.
    std::error_code ec;
    fs::path target = fs::exists(fs::symlink_status(path, ec)) ? fs::weakly_canonical(path, ec) : fs::path(path);
    if (ec) target = path;
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // A file the process may not write is left alone, as an in-place write would have been.
        int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) return Error{errnoText("open " + target.string())};
        ::close(probe);
        mode = st.st_mode & 07777;
    }

    std::string tmp = (target.parent_path().empty() ? fs::path(".") : target.parent_path()) /
                      ("." + target.filename().string() + ".tmp-XXXXXX");
    std::vector<char> tmpName(tmp.begin(), tmp.end());
    tmpName.push_back('\0');
    int fd = ::mkstemp(tmpName.data());
    if (fd < 0) return Error{errnoText("create " + tmp)};
    auto fail = [&](const std::string& what) {
        Error e{errnoText(what)};
        ::close(fd);
        ::unlink(tmpName.data());
        return e;
    };
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write " + std::string(tmpName.data()));
        }
        off += static_cast<size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) return fail("chmod " + std::string(tmpName.data()));
    if (::fsync(fd) != 0) return fail("fsync " + std::string(tmpName.data()));
    if (::close(fd) != 0) {
        Error e{errnoText("close " + std::string(tmpName.data()))};
        ::unlink(tmpName.data());
        return e;
    }
    if (::rename(tmpName.data(), target.c_str()) != 0) {
        Error e{errnoText("rename " + target.string())};
        ::unlink(tmpName.data());
        return e;
    }
    // Make the rename itself durable.
    int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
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
