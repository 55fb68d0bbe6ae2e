#include "web/config_api.h"

#include "core/config.h"
#include "core/config_file.h"
#include "core/json_in.h"
#include "core/log.h"
#include "web/respond.h"

#include <functional>
#include <optional>

namespace sensor {

namespace {

struct SensorConfigRequest {
    std::string IP;
    std::string SerialDevice;
    std::string ConnectionType;
    uint8_t SlaveID = 0;
    AlarmSettings Alarms;
};

struct GatewayConfigRequest {
    std::string IP;
    std::string SerialDevice;
    std::string Name;
};

}  // namespace

template <>
struct JsonRecord<SensorConfigRequest> {
    static constexpr std::string_view name = "SensorConfigRequest";
    static void eachField(auto& r, auto&& f) {
        f("ip", r.IP);
        f("serial_device", r.SerialDevice);
        f("connection_type", r.ConnectionType);
        f("slave_id", r.SlaveID);
        eachAlarmField(r.Alarms, f);
    }
};

template <>
struct JsonRecord<GatewayConfigRequest> {
    static constexpr std::string_view name = "GatewayConfigRequest";
    static void eachField(auto& r, auto&& f) {
        f("ip", r.IP);
        f("serial_device", r.SerialDevice);
        f("name", r.Name);
    }
};

namespace {

// A gateway that config.json names serial or that is serial by the rule of
// connectionTypeOf, so that every gateway the dashboard lists as serial is found.
bool isSerialGateway(const ModbusServer& s) { return connectionTypeOf(s) == "serial"; }

ModbusServer* findSensorGateway(Config& config, const SensorConfigRequest& r) {
    for (ModbusServer& s : config.ModbusServers) {
        bool found = r.ConnectionType == "serial" && !r.SerialDevice.empty()
                         ? isSerialGateway(s) && s.SerialDevice == r.SerialDevice
                         : s.IP == r.IP;
        if (found) return &s;
    }
    return nullptr;
}

ModbusServer* findNamedGateway(Config& config, const GatewayConfigRequest& r) {
    for (ModbusServer& s : config.ModbusServers) {
        if (!r.IP.empty() && s.IP == r.IP) return &s;
        if (!r.SerialDevice.empty() && isSerialGateway(s) && s.SerialDevice == r.SerialDevice) return &s;
    }
    return nullptr;
}

// Applies change to a new snapshot, writes config.json and answers. change returns
// the message of a 404 when it finds nothing to change. A failed write keeps the
// change in memory until the next start.
void changeAndAnswer(ConfigStore& config, HttpResponse& res,
                     const std::function<std::optional<std::string>(Config&)>& change) {
    std::optional<std::string> notFound;
    Status err = config.change(
        [&](Config& c) -> Status {
            notFound = change(c);
            if (notFound) return Error{*notFound};
            return {};
        },
        [&](const Config& c) { return writeConfigFile(c, config.path()); });
    if (notFound) return answerError(res, 404, *notFound);
    if (err) {
        logf("保存配置文件失败: %v", *err);
        return answerError(res, 500, "保存配置文件失败: " + err->message);
    }
    answerJson(res, 200, R"({"status":"ok"})");
}

}  // namespace

void handleUpdateSensorConfig(ConfigStore& config, const HttpRequest& req, HttpResponse& res) {
    SensorConfigRequest r;
    if (auto err = decodeJsonDocument(req.body, r)) return answerError(res, 400, err->message);
    changeAndAnswer(config, res, [&](Config& c) -> std::optional<std::string> {
        ModbusServer* gateway = findSensorGateway(c, r);
        if (!gateway) return "未找到网关";
        for (SensorConfig& sensor : gateway->Sensors) {
            if (sensor.SlaveID != r.SlaveID) continue;
            sensor.Alarms = r.Alarms;
            return std::nullopt;
        }
        return "未找到传感器";
    });
}

void handleUpdateGatewayConfig(ConfigStore& config, const HttpRequest& req, HttpResponse& res) {
    GatewayConfigRequest r;
    if (auto err = decodeJsonDocument(req.body, r)) return answerError(res, 400, err->message);
    changeAndAnswer(config, res, [&](Config& c) -> std::optional<std::string> {
        ModbusServer* gateway = findNamedGateway(c, r);
        if (!gateway) return "未找到网关";
        gateway->Name = r.Name;
        return std::nullopt;
    });
}

}  // namespace sensor
