#include "web/config_api.h"

#include "core/config.h"
#include "core/json_in.h"
#include "core/log.h"
#include "core/state.h"
#include "web/respond.h"

#include <mutex>

namespace {

struct SensorConfigRequest {
    std::string IP;
    std::string SerialDevice;
    std::string ConnectionType;
    uint8_t SlaveID = 0;
    double TempHigh = 0;
    double TempLow = 0;
    double HumiHigh = 0;
    double HumiLow = 0;
    NativeInt AlarmDuration = 0;
    NativeInt OfflineTimeout = 0;
};

struct GatewayConfigRequest {
    std::string IP;
    std::string SerialDevice;
    std::string Name;
};

Status decodeValue(const JsonNode& n, SensorConfigRequest& r) {
    return decodeObject(n,
                        {field("ip", r.IP), field("serial_device", r.SerialDevice),
                         field("connection_type", r.ConnectionType), field("slave_id", r.SlaveID),
                         field("temp_high", r.TempHigh), field("temp_low", r.TempLow), field("humi_high", r.HumiHigh),
                         field("humi_low", r.HumiLow), field("alarm_duration", r.AlarmDuration),
                         field("offline_timeout", r.OfflineTimeout)},
                        "SensorConfigRequest");
}

Status decodeValue(const JsonNode& n, GatewayConfigRequest& r) {
    return decodeObject(n, {field("ip", r.IP), field("serial_device", r.SerialDevice), field("name", r.Name)},
                        "GatewayConfigRequest");
}

// A gateway that config.json names serial or that is serial by the rule of
// connectionTypeOf, so that every gateway the dashboard lists as serial is found.
bool isSerialGateway(const ModbusServer& s) { return connectionTypeOf(s) == "serial"; }

ModbusServer* findSensorGateway(const SensorConfigRequest& r) {
    for (ModbusServer& s : config.ModbusServers) {
        bool found = r.ConnectionType == "serial" && !r.SerialDevice.empty()
                         ? isSerialGateway(s) && s.SerialDevice == r.SerialDevice
                         : s.IP == r.IP;
        if (found) return &s;
    }
    return nullptr;
}

ModbusServer* findNamedGateway(const GatewayConfigRequest& r) {
    for (ModbusServer& s : config.ModbusServers) {
        if (!r.IP.empty() && s.IP == r.IP) return &s;
        if (!r.SerialDevice.empty() && isSerialGateway(s) && s.SerialDevice == r.SerialDevice) return &s;
    }
    return nullptr;
}

// Writes config.json; called with dataMutex held so that writes never interleave.
void saveAndAnswer(httplib::Response& res) {
    if (auto err = writeConfigFile(config, "config.json")) {
        // The change stays in memory until the next start.
        logf("保存配置文件失败: %v", *err);
        answerError(res, 500, "保存配置文件失败: " + err->message);
        return;
    }
    answerJson(res, 200, R"({"status":"ok"})");
}

}  // namespace

void handleUpdateSensorConfig(const httplib::Request& req, httplib::Response& res) {
    SensorConfigRequest r;
    if (auto err = decodeJsonDocument(req.body, r)) return answerError(res, 400, err->message);

    std::unique_lock lock(dataMutex);
    ModbusServer* gateway = findSensorGateway(r);
    if (!gateway) return answerError(res, 404, "未找到网关");
    for (SensorConfig& sensor : gateway->Sensors) {
        if (sensor.SlaveID != r.SlaveID) continue;
        sensor.TempHigh = r.TempHigh;
        sensor.TempLow = r.TempLow;
        sensor.HumiHigh = r.HumiHigh;
        sensor.HumiLow = r.HumiLow;
        sensor.AlarmDuration = r.AlarmDuration;
        sensor.OfflineTimeout = r.OfflineTimeout;
        return saveAndAnswer(res);
    }
    answerError(res, 404, "未找到传感器");
}

void handleUpdateGatewayConfig(const httplib::Request& req, httplib::Response& res) {
    GatewayConfigRequest r;
    if (auto err = decodeJsonDocument(req.body, r)) return answerError(res, 400, err->message);

    std::unique_lock lock(dataMutex);
    ModbusServer* gateway = findNamedGateway(r);
    if (!gateway) return answerError(res, 404, "未找到网关");
    gateway->Name = r.Name;
    saveAndAnswer(res);
}
