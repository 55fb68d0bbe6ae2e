/*
 * Answers the printable report. periodOf turns the period parameter into a range of days that is
 * closed at the start and open at the end. handleReport walks the configured sensors in
 * configuration order, asks History for each one's report over that range, and writes their
 * limits, statistics and excursions through a single JsonWriter. It then appends the verification
 * of the records chain. Any failing step ends the request with an error answer, and the JSON built
 * so far is dropped.
 */
#include "web/report_api.h"

#include "core/clock.h"
#include "core/json_out.h"
#include "web/audit_api.h"
#include "web/respond.h"

#include <chrono>
#include <cstdio>

namespace sensor {

namespace {

struct Period {
    // The to day is excluded, so a single day D is represented as from D to D+1.
    std::string from, to;  // the first day and the day after the last
};

// Zero-padded, so year 2026, month 12, day 1 gives "2026-12-01".
std::string dayText(std::chrono::year_month_day d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

// "2026-12" or "2026-12-15"; nothing for any other text or a date that does not exist.
std::optional<Period> periodOf(const std::string& text) {
    int y = 0;
    unsigned m = 0, d = 0;
    char tail = 0;
    using namespace std::chrono;
    // The length check plus exactly two conversions rejects any trailing text. "2026-12" converts
    // y and m, then %c fails, giving 2. "2026-1x" converts m=1 and tail='x', giving 3, so it is
    // refused.
    if (text.size() == 7 && std::sscanf(text.c_str(), "%4d-%2u%c", &y, &m, &tail) == 2) {
        const year_month_day first{year{y}, month{m}, day{1}};
        if (!first.ok()) return std::nullopt;
        // Adding a month rolls the year: "2026-12" gives from 2026-12-01 to 2027-01-01.
        return Period{dayText(first), dayText(first + months{1})};
    }
    if (text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) == 3) {
        const year_month_day day1{year{y}, month{m}, day{d}};
        if (!day1.ok()) return std::nullopt;
        // Going through sys_days rolls past the end of a month: "2026-12-31" gives to 2027-01-01.
        // "2026-02-30" fails ok() above.
        return Period{dayText(day1), dayText(year_month_day{sys_days{day1} + days{1}})};
    }
    return std::nullopt;
}

void writeStats(JsonWriter& w, const ValueStats& s) {
    w.beginObject();
    // Each statistic is optional and written as null when absent, for example when there were no
    // readings.
    for (auto [name, value] : {std::pair{"min", &s.min}, {"max", &s.max}, {"average", &s.average}}) {
        w.key(name);
        *value ? w.number(**value) : w.null();
    }
    w.endObject();
}

void writeExcursion(JsonWriter& w, const Excursion& x) {
    const AlarmEntry& a = x.alarm;
    w.beginObject().key("id").integer(a.id).key("alarm_type").string(a.alarmType).key("threshold").number(a.threshold);
    // A missing start is written as an empty string; an episode that has not ended gets a null
    // end.
    w.key("start").string(a.startTime.value_or("")).key("end");
    a.endTime ? w.string(*a.endTime) : w.null();
    w.key("peak");
    x.peak ? w.number(*x.peak) : w.null();
    w.key("ack");
    if (a.ack)
        w.beginObject().key("user").string(a.ack->user).key("time").string(a.ack->time).key("note").string(a.ack->note).endObject();
    else
        w.null();
    w.endObject();
}

}  // namespace

void handleReport(const ConfigStore& config, History& history, Records& records, const HttpRequest& req,
                  HttpResponse& res) {
    // A missing parameter becomes "", which periodOf refuses, so it answers 400 as well.
    const auto period = periodOf(queryValue(req, "period").value_or(""));
    if (!period) return answerError(res, 400, "period 必须是月份 (2026-12) 或日期 (2026-12-15)");
    const std::optional<std::string> only = queryValue(req, "sensor_key");
    const auto c = config.current();
    const std::string now = timestampText(nowInstant().wall);
    JsonWriter w;
    w.beginObject().key("from").string(period->from).key("to").string(period->to).key("generated").string(now);
    w.key("sensors").beginArray();
    bool found = false;
    for (const ModbusServer& gateway : c->ModbusServers)
        for (const SensorConfig& sensor : gateway.Sensors) {
            const std::string key = generateSensorKey(gateway, sensor.SlaveID);
            // An empty sensor_key means no filter, the same as leaving the parameter out.
            if (only && !only->empty() && *only != key) continue;
            found = true;
            // History is given the same generation time that the answer reports as "generated".
            auto r = history.report(key, period->from, period->to, now);
            // The first failing sensor ends the request, and the sensors already written are
            // discarded.
            if (!r) return answerError(res, 500, r.error().message);
            w.beginObject().key("key").string(key).key("name").string(sensor.Name);
            w.key("gateway").string(gatewayLabel(gateway));
            const AlarmSettings& a = sensor.Alarms;
            w.key("limits").beginObject().key("temp_high").number(a.TempHigh).key("temp_low").number(a.TempLow);
            w.key("humi_high").number(a.HumiHigh).key("humi_low").number(a.HumiLow).endObject();
            w.key("readings").integer(r->readings);
            w.key("temperature");
            writeStats(w, r->temperature);
            w.key("humidity");
            writeStats(w, r->humidity);
            w.key("out_of_range_seconds").integer(r->outOfRangeSeconds);
            w.key("offline_seconds").integer(r->offlineSeconds);
            w.key("excursions").beginArray();
            for (const Excursion& x : r->excursions) writeExcursion(w, x);
            w.endArray().endObject();
        }
    w.endArray();
    // An unknown key never reaches History, and this 404 comes before the records are verified.
    if (only && !only->empty() && !found) return answerError(res, 404, "未找到传感器");
    auto checks = records.verify();
    if (!checks) return answerError(res, 500, checks.error().message);
    w.key("verification");
    writeChainChecks(w, checks.value());
    w.endObject();
    answerJson(res, 200, w.take());
}

}  // namespace sensor
