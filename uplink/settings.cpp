/*
 * Turns the mqtt block of the configuration into UplinkSettings, filling defaults from the host
 * name and checking the settings in a fixed order; the first one that fails ends the call with an
 * error naming it. The default port follows from whether a CA file is given.
 */
#include "uplink/settings.h"

#include "core/format.h"

#include <unistd.h>

namespace sensor {

namespace {

// A topic prefix may not hold the wildcards, and its levels may not be empty.
bool usablePrefix(const std::string& prefix) {
    // Rejects empty levels such as "/a", "a/" and "a//b".
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
    if (prefix.find("//") != std::string::npos) return false;
    // An embedded NUL would cut the prefix short when it is passed on as a C string.
    return prefix.find_first_of("+#") == std::string::npos && prefix.find('\0') == std::string::npos;
}

}  // namespace

std::string machineName() {
    char name[256] = {};
    // The size leaves the zeroed last byte, so the name stays terminated even when gethostname
    // truncates it.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

Result<UplinkSettings> uplinkSettings(const MqttConfig& m, const std::string& hostName) {
    UplinkSettings s;
    s.host = m.Host;
    if (s.host.empty()) return Error{"mqtt.host 为空"};
    s.caFile = m.CaFile.value_or("");
    s.certFile = m.CertFile.value_or("");
    s.keyFile = m.KeyFile.value_or("");
    // A client certificate and its key only make sense as a pair, and only with TLS, which the CA
    // file turns on.
    if (s.certFile.empty() != s.keyFile.empty()) return Error{"mqtt.cert_file 与 mqtt.key_file 须同时设置"};
    if (!s.certFile.empty() && s.caFile.empty()) return Error{"mqtt.cert_file 须与 mqtt.ca_file 一起使用"};
    // The default comes before the explicit port, so a CA file without a port gives 8883.
    s.port = s.caFile.empty() ? 1883 : 8883;
    if (m.Port) {
        if (*m.Port < 1 || *m.Port > 65535) return Error{format("mqtt.port %d 不是有效的端口", *m.Port)};
        s.port = static_cast<int>(*m.Port);
    }
    s.username = m.Username.value_or("");
    s.password = m.Password.value_or("");
    if (s.username.empty() && !s.password.empty()) return Error{"mqtt.password 须与 mqtt.username 一起使用"};
    s.clientId = m.ClientId.value_or("");
    if (s.clientId.empty()) s.clientId = "sensor-" + hostName;
    s.topicPrefix = m.TopicPrefix.value_or("");
    if (s.topicPrefix.empty()) s.topicPrefix = "sensor/" + hostName;
    if (!usablePrefix(s.topicPrefix)) return Error{"mqtt.topic_prefix 不能含有 + 或 #，也不能有空的层级"};
    if (m.KeepaliveSec) {
        if (*m.KeepaliveSec < 5 || *m.KeepaliveSec > 65535) return Error{"mqtt.keepalive_sec 须在 5 到 65535 之间"};
        s.keepaliveSec = static_cast<int>(*m.KeepaliveSec);
    }
    s.discovery = m.Discovery.value_or(false);
    s.discoveryPrefix = m.DiscoveryPrefix.value_or("");
    if (s.discoveryPrefix.empty()) s.discoveryPrefix = "homeassistant";
    if (!usablePrefix(s.discoveryPrefix)) return Error{"mqtt.discovery_prefix 不能含有 + 或 #，也不能有空的层级"};
    if (m.BacklogPerSecond) {
        if (*m.BacklogPerSecond < 1 || *m.BacklogPerSecond > 100000)
            return Error{"mqtt.backlog_per_second 须在 1 到 100000 之间"};
        s.backlogPerSecond = static_cast<int>(*m.BacklogPerSecond);
    }
    return s;
}

}  // namespace sensor
