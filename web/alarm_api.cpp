/*
 * Checks the dashboard's alarm actions before passing them on. Each handler decodes its JSON body
 * through the JsonRecord lists, cleans and limits the note, and calls the matching AlarmActions
 * function. answerStatus turns the Status it returns into 200, 404 or 500. The silence request
 * also needs the sensor key to name a configured sensor and, when given, an end time in the
 * future.
 */
#include "web/alarm_api.h"

#include "core/clock.h"
#include "core/format.h"
#include "core/json_in.h"
#include "web/auth.h"
#include "web/respond.h"

namespace sensor {

struct AckRequest {
    long long id = 0;
    std::string note;
};

template <>
struct JsonRecord<AckRequest> {
    static constexpr std::string_view name = "AckRequest";
    static void eachField(auto& r, auto&& f) {
        f("id", r.id);
        f("note", r.note);
    }
};

struct SilenceRequest {
    std::string sensorKey;
    std::string until;
    std::string note;
};

template <>
struct JsonRecord<SilenceRequest> {
    static constexpr std::string_view name = "SilenceRequest";
    static void eachField(auto& r, auto&& f) {
        f("sensor_key", r.sensorKey);
        f("until", r.until);
        f("note", r.note);
    }
};

namespace {

// A note as it is stored: without control characters, which would forge lines in
// the log and the messages.
std::string cleanNote(std::string_view note) {
    std::string out;
    // Each control byte becomes a space before cleanString, so "a\nb" is stored as "a b"; bytes of
    // 0x80 and above pass, keeping multibyte UTF-8 characters whole.
    for (unsigned char c : note) out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    return cleanString(out);
}

// A key counts as configured when generateSensorKey gives it for some gateway and slave id; each
// request walks every sensor of every gateway.
bool configured(const Config& c, const std::string& key) {
    for (const ModbusServer& gateway : c.ModbusServers)
        for (const SensorConfig& sensor : gateway.Sensors)
            if (generateSensorKey(gateway, sensor.SlaveID) == key) return true;
    return false;
}

void answerStatus(HttpResponse& res, const Status& err) {
    // Only NotFound becomes 404; every other error kind answers 500 with its message.
    if (!err) return answerJson(res, 200, R"({"status":"ok"})");
    answerError(res, err->kind == ErrorKind::NotFound ? 404 : 500, err->message);
}

}  // namespace

void handleAlarmAck(const AlarmActions& actions, const HttpRequest& req, HttpResponse& res) {
    AckRequest r;
    if (auto err = decodeJsonDocument(req.body, r)) return answerError(res, 400, err->message);
    const std::string note = cleanNote(r.note);
    // The limit applies after cleaning and counts UTF-8 characters, so 200 Chinese characters (600
    // bytes) pass.
    if (utf8Characters(note) > maxNoteCharacters)
        return answerError(res, 400, "备注不能超过 200 个字符", "note");
    answerStatus(res, actions.acknowledge(r.id, req.login->user, note));
}

void handleSensorSilence(const ConfigStore& config, const AlarmActions& actions, const HttpRequest& req,
                         HttpResponse& res) {
    SilenceRequest r;
    if (auto err = decodeJsonDocument(req.body, r)) return answerError(res, 400, err->message);
    // The key is checked against the configuration current at the request; an unknown key is
    // refused before the note or time is looked at.
    if (!configured(*config.current(), r.sensorKey)) return answerError(res, 404, "未找到传感器");
    const std::string note = cleanNote(r.note);
    if (utf8Characters(note) > maxNoteCharacters)
        return answerError(res, 400, "备注不能超过 200 个字符", "note");
    // An empty until skips both checks and ends the sensor's silence; a given time must parse and
    // lie after the wall clock's now.
    if (!r.until.empty()) {
        const auto until = parseTimestamp(r.until);
        if (!until) return answerError(res, 400, "静音结束时间格式应为 YYYY-MM-DD HH:MM:SS", "until");
        if (*until <= nowInstant().wall) return answerError(res, 400, "静音结束时间必须晚于现在", "until");
    }
    // The silence carries until as the client wrote it, not the parsed instant, along with the
    // cleaned note and the logged-in user.
    answerStatus(res, actions.silence(Silence{r.sensorKey, r.until, note, req.login->user}));
}

}  // namespace sensor
