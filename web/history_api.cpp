#include "web/history_api.h"

#include "core/format.h"
#include "core/json_out.h"
#include "core/state.h"
#include "web/respond.h"

#include <charconv>
#include <sqlite3.h>
#include <vector>

namespace {

const char* const recentSQL =
    "SELECT timestamp, temperature, humidity FROM sensor_data WHERE sensor_key = ? AND timestamp >= "
    "datetime('now', 'localtime', '-1 day') ORDER BY timestamp ASC";
const char* const rangeReadingsSQL =
    "SELECT timestamp, temperature, humidity FROM sensor_data WHERE sensor_key = ? AND timestamp >= "
    "datetime('now', 'localtime',?) ORDER BY timestamp ASC";
const char* const rangeHourlySQL =
    "SELECT strftime('%Y-%m-%d %H:00:00', timestamp) as hour, AVG(temperature) as avg_temp, AVG(humidity) as "
    "avg_humi \n\t\t         FROM sensor_data WHERE sensor_key = ? AND timestamp >= datetime('now', 'localtime',?) "
    "GROUP BY hour ORDER BY hour ASC";
const char* const rangeDailySQL =
    "SELECT strftime('%Y-%m-%d', timestamp) as day, AVG(temperature) as avg_temp, AVG(humidity) as avg_humi "
    "\n\t\t         FROM sensor_data WHERE sensor_key = ? AND timestamp >= datetime('now', 'localtime',?) GROUP BY "
    "day ORDER BY day ASC";
const char* const daySQL =
    "SELECT timestamp, temperature, humidity FROM sensor_data WHERE sensor_key = ? AND date(timestamp) = ? ORDER BY "
    "timestamp ASC";
const char* const alarmsSQL =
    "\n\t\tSELECT id, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent \n\t\tFROM "
    "alarm_log WHERE sensor_key = ? ORDER BY start_time DESC LIMIT 5";

const char* const missingSensorKey = "缺少 sensor_key 参数";

bool isDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Column readers: nothing when the value cannot be read as the type, so the row is skipped.
std::optional<std::string> readText(const SqlRow& row, int col) {
    if (row.type(col) == SQLITE_NULL) return std::nullopt;
    return row.text(col);
}

std::optional<double> readNumber(const SqlRow& row, int col) {
    switch (row.type(col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return row.real(col);
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
        std::string t = row.text(col);
        double d = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
        return d;
    }
    default:
        return std::nullopt;
    }
}

std::optional<long long> readInteger(const SqlRow& row, int col) {
    switch (row.type(col)) {
    case SQLITE_INTEGER:
        return row.integer(col);
    case SQLITE_TEXT: {
        std::string t = row.text(col);
        long long v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
        return v;
    }
    default:
        return std::nullopt;
    }
}

// A stored 0 or 1 only.
std::optional<bool> readFlag(const SqlRow& row, int col) {
    if (row.type(col) != SQLITE_INTEGER) return std::nullopt;
    long long v = row.integer(col);
    if (v != 0 && v != 1) return std::nullopt;
    return v == 1;
}

struct Series {
    std::vector<std::string> timestamps;
    std::vector<double> temperature;
    std::vector<double> humidity;
};

void writeNumbers(JsonWriter& w, const std::vector<double>& list) {
    if (list.empty()) {
        w.null();
        return;
    }
    w.beginArray();
    for (double d : list) w.number(d);
    w.endArray();
}

// Runs a statement of (time, temperature, humidity) rows and answers the series;
// datetimeColumn says whether the first column holds stored date-times.
void answerSeries(httplib::Response& res, const char* sql, const std::vector<SqlValue>& params,
                  bool datetimeColumn) {
    Series s;
    Status err = dbQuery(*db, sql, params, [&](const SqlRow& row) {
        auto t = readText(row, 0);
        auto temp = readNumber(row, 1);
        auto humi = readNumber(row, 2);
        if (!t || !temp || !humi) return;
        s.timestamps.push_back(datetimeColumn ? apiTimestamp(*t) : *t);
        s.temperature.push_back(*temp);
        s.humidity.push_back(*humi);
    });
    if (err) {
        answerError(res, 500, err->message);
        return;
    }
    JsonWriter w;
    w.beginObject();
    w.key("humidity");
    writeNumbers(w, s.humidity);
    w.key("temperature");
    writeNumbers(w, s.temperature);
    w.key("timestamps");
    if (s.timestamps.empty()) w.null();
    else w.strings(s.timestamps);
    w.endObject();
    answerJson(res, 200, w.take());
}

std::optional<std::string> requiredParam(const httplib::Request& req, std::string_view name) {
    auto v = queryValue(req, name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace

Result<NativeInt> parseDays(const std::optional<std::string>& text) {
    const Error invalid{"days 参数必须为正整数"};
    if (!text) return NativeInt{7};
    std::string_view s = *text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!isDigits(s)) return invalid;
    NativeInt v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return invalid;  // out of range
    if (negative || v <= 0) return invalid;
    return v;
}

std::string apiTimestamp(const std::string& stored) {
    // YYYY-MM-DD, then optionally a space or T and HH:MM, :SS and a fraction.
    auto digitsAt = [&](size_t pos, size_t n) {
        return pos + n <= stored.size() && isDigits(std::string_view(stored).substr(pos, n));
    };
    bool date = digitsAt(0, 4) && stored.size() >= 10 && stored[4] == '-' && digitsAt(5, 2) && stored[7] == '-' &&
                digitsAt(8, 2);
    if (!date) return stored;
    if (stored.size() == 10) return stored + "T00:00:00Z";
    if (!(stored[10] == ' ' || stored[10] == 'T') || !digitsAt(11, 2) || stored.size() < 16 || stored[13] != ':' ||
        !digitsAt(14, 2))
        return stored;
    std::string out = stored.substr(0, 10) + "T" + stored.substr(11, 5);
    if (stored.size() == 16) return out + ":00Z";
    if (stored[16] != ':' || !digitsAt(17, 2)) return stored;
    out += stored.substr(16, 3);
    std::string_view rest = std::string_view(stored).substr(19);
    if (rest.empty()) return out + "Z";
    if (rest[0] != '.' || !isDigits(rest.substr(1))) return stored;
    // A fraction without its trailing zeros, none when it is all zeros.
    std::string_view fraction = rest.substr(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    if (!fraction.empty()) out.append(".").append(fraction);
    return out + "Z";
}

void handleRecent24h(const httplib::Request& req, httplib::Response& res) {
    auto key = requiredParam(req, "sensor_key");
    if (!key) return answerError(res, 400, missingSensorKey);
    answerSeries(res, recentSQL, {*key}, true);
}

void handleHistoryRange(const httplib::Request& req, httplib::Response& res) {
    auto key = requiredParam(req, "sensor_key");
    if (!key) return answerError(res, 400, missingSensorKey);
    auto days = parseDays(queryValue(req, "days"));
    if (!days) return answerError(res, 400, days.error().message);
    const char* sql = *days <= 2 ? rangeReadingsSQL : *days <= 30 ? rangeHourlySQL : rangeDailySQL;
    answerSeries(res, sql, {*key, format("-%d days", *days)}, *days <= 2);
}

void handleHistoryDay(const httplib::Request& req, httplib::Response& res) {
    auto key = requiredParam(req, "sensor_key");
    auto date = requiredParam(req, "date");
    if (!key || !date) return answerError(res, 400, "缺少参数");
    answerSeries(res, daySQL, {*key, *date}, true);
}

void handleAlarms(const httplib::Request& req, httplib::Response& res) {
    auto key = requiredParam(req, "sensor_key");
    if (!key) return answerError(res, 400, missingSensorKey);
    JsonWriter w;
    bool any = false;
    Status err = dbQuery(*db, alarmsSQL, {*key}, [&](const SqlRow& row) {
        auto id = readInteger(row, 0);
        auto type = readText(row, 1);
        auto threshold = readNumber(row, 2);
        auto current = readNumber(row, 3);
        auto duration = readInteger(row, 6);
        auto mailSent = readFlag(row, 7);
        if (!id || !type || !threshold || !current || !duration || !mailSent) return;
        auto start = readText(row, 4);
        auto end = readText(row, 5);
        if (!any) w.beginArray();
        any = true;
        // Keys in sorted order, as the answer is a map.
        w.beginObject();
        w.key("alarm_type").string(*type);
        w.key("current_value").number(*current);
        if (end) w.key("duration").integer(*duration);
        w.key("end_time");
        if (end) w.string(apiTimestamp(*end));
        else w.null();
        w.key("id").integer(*id);
        w.key("mail_sent").boolean(*mailSent);
        w.key("start_time").string(start ? apiTimestamp(*start) : "");
        w.key("threshold").number(*threshold);
        w.endObject();
    });
    if (err) return answerError(res, 500, err->message);
    if (any) w.endArray();
    else w.null();
    answerJson(res, 200, w.take());
}
