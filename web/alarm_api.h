// Acting on alarms from the dashboard: PUT /api/alarm-ack and PUT /api/sensor-silence.
// The actions themselves belong to the application (the alarm engine, the store
// and the outbox); these handlers check the requests and answer.
#pragma once

#include "core/config_store.h"
#include "core/error.h"
#include "store/alarm_log.h"
#include "web/http.h"

#include <functional>
#include <optional>
#include <string>

namespace sensor {

struct AlarmActions {
    // Acknowledges the alarm row for the login with the note; kind NotFound when
    // there is no such row.
    std::function<Status(long long id, const std::string& login, const std::string& note)> acknowledge;
    // Silences a sensor (an empty until ends its silence).
    std::function<Status(const Silence& silence)> silence;
    // The sensor's silence while it lasts.
    std::function<std::optional<Silence>(const std::string& sensorKey)> silenceOf;
};

// Notes longer than this many characters are refused.
inline constexpr size_t maxNoteCharacters = 200;

// {"id": <alarm row id>, "note": "..."}: 200 {"status":"ok"}; 404 for no such row.
void handleAlarmAck(const AlarmActions& actions, const HttpRequest& req, HttpResponse& res);
// {"sensor_key": ..., "until": "YYYY-MM-DD HH:MM:SS" or "", "note": ...}: 200; 400
// for a time that is not in the future; 404 for a sensor not configured.
void handleSensorSilence(const ConfigStore& config, const AlarmActions& actions, const HttpRequest& req,
                         HttpResponse& res);

}  // namespace sensor
