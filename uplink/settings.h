// The MQTT uplink's settings as they apply: the mqtt block of config.json with
// its defaults filled in and checked.
#pragma once

#include "core/config.h"
#include "core/error.h"

#include <string>

namespace sensor {

struct UplinkSettings {
    std::string host;
    int port = 1883;      // 8883 with TLS
    std::string caFile;   // TLS when set
    std::string certFile, keyFile;
    std::string username, password;
    std::string clientId;     // "sensor-<host name>"
    std::string topicPrefix;  // "sensor/<host name>"
    int keepaliveSec = 60;
    bool discovery = false;
    std::string discoveryPrefix = "homeassistant";
    int backlogPerSecond = 2000;
};

// The settings of the block, hostName standing in for the machine's name in the
// defaults; an error that names the first setting that cannot be used.
Result<UplinkSettings> uplinkSettings(const MqttConfig& mqtt, const std::string& hostName);

// The machine's host name, "localhost" when it has none.
std::string machineName();

}  // namespace sensor
