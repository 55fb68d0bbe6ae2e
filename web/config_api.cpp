#include "web/config_api.h"

#include "alarms/alarm_kinds.h"
#include "core/config.h"
#include "core/clock.h"
#include "core/config_file.h"
#include "core/json_in.h"
#include "core/format.h"
#include "core/log.h"
#include "web/config_audit.h"
#include "web/respond.h"

#include <functional>
#include <optional>
#include <vector>

namespace sensor {

namespace {

struct SensorConfigRequest {
    std::string IP;
    std::optional<NativeInt> Port;
    std::string SerialDevice;
    std::string ConnectionType;
    uint8_t SlaveID = 0;
    AlarmSettings Alarms;
};

struct GatewayConfigRequest {
    std::string IP;
    std::optional<NativeInt> Port;
    std::string SerialDevice;
    std::string Name;
};

}  // namespace

template <>
struct JsonRecord<SensorConfigRequest> {
    static constexpr std::string_view name = "SensorConfigRequest";
    static void eachField(auto& r, auto&& f) {
        f("ip", r.IP);
        f("port", r.Port);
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
        f("port", r.Port);
        f("serial_device", r.SerialDevice);
        f("name", r.Name);
    }
};

namespace {

// A gateway that config.json names serial or that is serial by the rule of
// connectionTypeOf, so that every gateway the dashboard lists as serial is found.
bool isSerialGateway(const ModbusServer& s) { return connectionTypeOf(s) == "serial"; }

// The gateways at ip, and at port when one is given: several gateways of one
// address (a device server with a port per line) tell themselves apart by the port.
std::vector<ModbusServer*> gatewaysAt(Config& config, const std::string& ip, const std::optional<NativeInt>& port) {
    std::vector<ModbusServer*> found;
    for (ModbusServer& s : config.ModbusServers)
        if (s.IP == ip && (!port || s.Port == *port)) found.push_back(&s);
    return found;
}

// The sensor's settings by its gateway and slave id. Of several gateways at the ip,
// the one with the slave id: sensor keys are unique (start-up refuses a
// configuration where they are not), so at most one has it.
std::optional<Refusal> changeSensor(Config& config, const SensorConfigRequest& r) {
    std::vector<ModbusServer*> candidates;
    if (r.ConnectionType == "serial" && !r.SerialDevice.empty()) {
        for (ModbusServer& s : config.ModbusServers)
            if (candidates.empty() && isSerialGateway(s) && s.SerialDevice == r.SerialDevice) candidates.push_back(&s);
    } else {
        candidates = gatewaysAt(config, r.IP, r.Port);
        // An absent ip names, as it always did, the first gateway without one.
        if (r.IP.empty() && candidates.size() > 1) candidates.erase(candidates.begin() + 1, candidates.end());
    }
    if (candidates.empty()) return Refusal{404, "未找到网关"};
    for (ModbusServer* gateway : candidates)
        for (SensorConfig& sensor : gateway->Sensors)
            if (sensor.SlaveID == r.SlaveID) {
                sensor.Alarms = r.Alarms;
                return std::nullopt;
            }
    return Refusal{404, "未找到传感器"};
}

std::optional<Refusal> renameGateway(Config& config, const GatewayConfigRequest& r) {
    if (!r.IP.empty()) {
        const std::vector<ModbusServer*> candidates = gatewaysAt(config, r.IP, r.Port);
        if (candidates.size() > 1)
            return Refusal{400, format("有 %d 个网关的 IP 为 %s，请同时给出 port", candidates.size(), r.IP)};
        if (candidates.size() == 1) {
            candidates[0]->Name = r.Name;
            return std::nullopt;
        }
    }
    for (ModbusServer& s : config.ModbusServers)
        if (!r.SerialDevice.empty() && isSerialGateway(s) && s.SerialDevice == r.SerialDevice) {
            s.Name = r.Name;
            return std::nullopt;
        }
    return Refusal{404, "未找到网关"};
}

}  // namespace

void changeAndAnswer(ConfigStore& config, Records& records, const HttpRequest& req, HttpResponse& res,
                     const std::function<std::optional<Refusal>(Config&)>& change) {
    std::optional<Refusal> refused;
    std::optional<Config> before, after;
    Status err = config.change(
        [&](Config& c) -> Status {
            before = c;
            refused = change(c);
            if (refused) return Error{refused->message};
            after = c;
            return {};
        },
        [&](const Config& c) { return writeConfigFile(c, config.path()); });
    if (refused) return answerError(res, refused->status, refused->message);
    // A change that could not be written still holds until the next start.
    for (AuditEntry& e : configChanges(*before, *after, req.login->user, timestampText(nowInstant().wall)))
        records.audit(std::move(e));
    records.flush();
    if (err) {
        logf("保存配置文件失败: %v", *err);
        return answerError(res, 500, "保存配置文件失败: " + err->message);
    }
    answerJson(res, 200, R"({"status":"ok"})");
}

void handleUpdateSensorConfig(ConfigStore& config, Records& records, const HttpRequest& req, HttpResponse& res) {
    SensorConfigRequest r;
    if (auto err = decodeJsonDocument(req.body, r)) return answerError(res, 400, err->message);
    if (auto problem = settingsProblem(r.Alarms)) return answerError(res, 400, problem->message, problem->field);
    changeAndAnswer(config, records, req, res, [&](Config& c) { return changeSensor(c, r); });
}

void handleUpdateGatewayConfig(ConfigStore& config, Records& records, const HttpRequest& req, HttpResponse& res) {
    GatewayConfigRequest r;
    if (auto err = decodeJsonDocument(req.body, r)) return answerError(res, 400, err->message);
    changeAndAnswer(config, records, req, res, [&](Config& c) { return renameGateway(c, r); });
}

}  // namespace sensor
