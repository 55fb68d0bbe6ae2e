/*
 * Derives audit entries from two configurations. Gateways and their sensors are paired by
 * position; a changed gateway name gives one entry, and a sensor's settings are turned into JSON
 * texts per field and compared as text. Accounts are keyed by cleaned name, so they come out in
 * name order, removals and changes before additions. A password change is recorded only as
 * "changed".
 */
#include "web/config_audit.h"

#include "core/json_out.h"
#include "web/auth.h"

#include <map>
#include <optional>
#include <type_traits>

namespace sensor {

namespace {

// Tells optional fields apart, so that sensorFields can write an empty one as null.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

using FieldTexts = std::vector<std::pair<std::string, std::string>>;

// A sensor's settings as JSON texts, in their order in config.json.
FieldTexts sensorFields(const SensorConfig& s) {
    FieldTexts out;
    auto add = [&](std::string_view key, const auto& value) {
        JsonWriter w;
        if constexpr (IsOptional<std::decay_t<decltype(value)>>::value) {
            if (value) writeValue(w, *value);
            else w.null();
        } else {
            writeValue(w, value);
        }
        out.emplace_back(std::string(key), w.take());
    };
    add("name", s.Name);
    eachAlarmField(s.Alarms, add);
    return out;
}

// {"field":[old,new],...} of the fields that differ; "" when none does.
std::string changedFields(const FieldTexts& before, const FieldTexts& after) {
    std::string detail;
    // Fields are paired by position, and both lists come from sensorFields, so the keys line up.
    // For example, a name going from "Tank" to "Tank 2" gives {"name":["Tank","Tank 2"]}.
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i].second == after[i].second) continue;
        detail += detail.empty() ? "{" : ",";
        appendJsonString(detail, before[i].first);
        detail += ":[" + before[i].second + "," + after[i].second + "]";
    }
    return detail.empty() ? detail : detail + "}";
}

std::string jsonText(const std::string& s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

struct AccountView {
    std::string role;
    std::string hash;
};

// Every login by its cleaned name: auth's and those of users.
std::map<std::string, AccountView> accounts(const Config& c) {
    std::map<std::string, AccountView> out;
    // The auth login always has the role "admin". Without a hash, its plain password stands in; it
    // is only compared and never put into an entry.
    out[cleanString(c.Auth.Username)] = {"admin", c.Auth.PasswordHash.value_or(c.Auth.Password)};
    if (c.Users)
        for (const UserAccount& u : *c.Users) out.try_emplace(cleanString(u.Name), AccountView{u.Role, u.PasswordHash});
    return out;
}

}  // namespace

std::vector<AuditEntry> configChanges(const Config& before, const Config& after, const std::string& actor,
                                      const std::string& time) {
    std::vector<AuditEntry> out;
    auto entry = [&](std::string action, std::string target, std::string detail) {
        out.push_back(AuditEntry{time, actor, std::move(action), std::move(target), std::move(detail)});
    };
    // Changes from the dashboard keep the gateways and sensors in place.
    for (size_t g = 0; g < before.ModbusServers.size() && g < after.ModbusServers.size(); ++g) {
        const ModbusServer &was = before.ModbusServers[g], &is = after.ModbusServers[g];
        if (was.Name != is.Name)
            entry("gateway-settings", gatewayLabel(is), "{\"name\":[" + jsonText(was.Name) + "," + jsonText(is.Name) + "]}");
        for (size_t i = 0; i < was.Sensors.size() && i < is.Sensors.size(); ++i) {
            std::string detail = changedFields(sensorFields(was.Sensors[i]), sensorFields(is.Sensors[i]));
            if (!detail.empty())
                entry("sensor-settings", generateSensorKey(is, is.Sensors[i].SlaveID), std::move(detail));
        }
    }
    const auto wereThere = accounts(before), areThere = accounts(after);
    for (const auto& [name, was] : wereThere) {
        auto now = areThere.find(name);
        if (now == areThere.end()) {
            entry("account-removed", name, "{\"role\":" + jsonText(was.role) + "}");
            continue;
        }
        std::string detail;
        if (was.role != now->second.role)
            detail = "\"role\":[" + jsonText(was.role) + "," + jsonText(now->second.role) + "]";
        // A role change and a password change of one account share one entry:
        // {"role":[old,new],"password":"changed"}.
        if (was.hash != now->second.hash) detail += std::string(detail.empty() ? "" : ",") + "\"password\":\"changed\"";
        if (!detail.empty()) entry("account-changed", name, "{" + detail + "}");
    }
    for (const auto& [name, is] : areThere)
        if (!wereThere.contains(name)) entry("account-added", name, "{\"role\":" + jsonText(is.role) + "}");
    return out;
}

}  // namespace sensor
