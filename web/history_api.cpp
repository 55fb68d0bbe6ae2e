/*
 * Answers the history and alarm API routes as JSON after checking their query parameters, and
 * converts times between the stored form and the API's form ending in Z. The three series routes
 * all end in answerSeries, which writes humidity, temperature and timestamps and rewrites each
 * timestamp with apiTimestamp when the series marks them as stored times. storedTimestamp does the
 * reverse for the recent route's since parameter. Missing or bad parameters answer 400, and
 * failures from the store answer 500 with its message.
 */
#include "web/history_api.h"

#include "core/format.h"
#include "core/json_out.h"
#include "web/respond.h"

#include <charconv>
#include <chrono>
#include <vector>

namespace sensor {

namespace {

const char* const missingSensorKey = "缺少 sensor_key 参数";

bool isDigits(std::string_view s) {
    // Requires at least one character, and ASCII digits only, with no sign or space.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

void writeNumbers(JsonWriter& w, const std::vector<double>& list) {
    if (list.empty()) {
        w.null();
        return;
    }
    w.beginArray();
    for (double d : list) w.number(d);
    w.endArray();
}

// The series answer; empty lists are answered as null.
void answerSeries(HttpResponse& res, const Result<Series>& result) {
    if (!result) return answerError(res, 500, result.error().message);
    const Series& s = result.value();
    JsonWriter w;
    w.beginObject();
    w.key("humidity");
    writeNumbers(w, s.humidity);
    w.key("temperature");
    writeNumbers(w, s.temperature);
    w.key("timestamps");
    if (s.timestamps.empty()) {
        w.null();
    } else {
        std::vector<std::string> times;
        times.reserve(s.timestamps.size());
        // storedTimes decides whether times are rewritten; otherwise each one goes out exactly as
        // the store returned it.
        for (const auto& t : s.timestamps) times.push_back(s.storedTimes ? apiTimestamp(t) : t);
        w.strings(times);
    }
    w.endObject();
    answerJson(res, 200, w.take());
}

// A parameter that is present but empty counts as missing, the same as an absent one.
std::optional<std::string> requiredParam(const HttpRequest& req, std::string_view name) {
    auto v = queryValue(req, name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace

Result<NativeInt> parseDays(const std::optional<std::string>& text) {
    const Error invalid{"days 参数必须为正整数"};
    // With no days parameter the range is seven days.
    if (!text) return NativeInt{7};
    std::string_view s = *text;
    bool negative = false;
    // A leading "+" is accepted and a leading "-" is refused after parsing; a lone sign leaves no
    // digits and fails isDigits.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!isDigits(s)) return invalid;
    NativeInt v = 0;
    // Too many digits for NativeInt, such as twenty nines, makes from_chars report
    // result_out_of_range, which gets the same message as malformed text.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return invalid;  // out of range
    // "0" and "000" parse to 0 and are refused here.
    if (negative || v <= 0) return invalid;
    if (v > maxRequestDays) return Error{format("days 参数不能超过 %d", maxRequestDays)};
    return v;
}

std::string apiTimestamp(const std::string& stored) {
    // YYYY-MM-DD, then optionally a space or T and HH:MM, :SS and a fraction.
    auto digitsAt = [&](size_t pos, size_t n) {
        return pos + n <= stored.size() && isDigits(std::string_view(stored).substr(pos, n));
    };
    // Example: "2025-03-07 08:05:09.120" becomes "2025-03-07T08:05:09.12Z", and "2025-03-07"
    // becomes "2025-03-07T00:00:00Z"; any text that does not fit this shape is returned unchanged.
    bool date = digitsAt(0, 4) && stored.size() >= 10 && stored[4] == '-' && digitsAt(5, 2) && stored[7] == '-' &&
                digitsAt(8, 2);
    if (!date) return stored;
    if (stored.size() == 10) return stored + "T00:00:00Z";
    // Once a time part starts, hours and minutes are both required, so "2025-03-07 08" is returned
    // as it is.
    if (!(stored[10] == ' ' || stored[10] == 'T') || !digitsAt(11, 2) || stored.size() < 16 || stored[13] != ':' ||
        !digitsAt(14, 2))
        return stored;
    std::string out = stored.substr(0, 10) + "T" + stored.substr(11, 5);
    // HH:MM without seconds gets ":00" appended.
    if (stored.size() == 16) return out + ":00Z";
    if (stored[16] != ':' || !digitsAt(17, 2)) return stored;
    out += stored.substr(16, 3);
    std::string_view rest = std::string_view(stored).substr(19);
    if (rest.empty()) return out + "Z";
    // A dot must be followed by at least one digit, because isDigits refuses an empty string;
    // "…09." is returned unchanged.
    if (rest[0] != '.' || !isDigits(rest.substr(1))) return stored;
    // A fraction without its trailing zeros, none when it is all zeros.
    std::string_view fraction = rest.substr(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    if (!fraction.empty()) out.append(".").append(fraction);
    return out + "Z";
}

Result<std::string> storedTimestamp(std::string_view api) {
    const Error invalid{"since 参数必须为接口返回的时间，如 2025-03-07T08:05:09Z"};
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    // The Z must follow the 19-character shape, so "2025-03-07T08:05:09Z" is exactly the shortest
    // accepted text, at 20 characters.
    if (api.size() < shape.size() + 1 || api.back() != 'Z') return invalid;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool fits = shape[i] == 'd' ? api[i] >= '0' && api[i] <= '9' : api[i] == shape[i];
        if (!fits) return invalid;
    }
    // The fraction is the text between the seconds and the Z: either empty, or a dot followed by
    // at least one digit.
    std::string_view fraction = api.substr(shape.size(), api.size() - shape.size() - 1);
    if (!fraction.empty() && (fraction[0] != '.' || !isDigits(fraction.substr(1)))) return invalid;
    auto number = [&](size_t at, size_t n) {
        int v = 0;
        // The shape check has already proven these fields are digits, so from_chars reads them
        // whole.
        std::from_chars(api.data() + at, api.data() + at + n, v);
        return v;
    };
    using namespace std::chrono;
    const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                              day{static_cast<unsigned>(number(8, 2))}};
    // year_month_day::ok refuses days a month lacks, such as 2025-02-30. Hours above 23 and
    // minutes or seconds above 59 are refused too, so ":60" fails.
    if (!date.ok() || number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 59) return invalid;
    // Drops the Z and replaces the T with a space, keeping any fraction as given:
    // "2025-03-07T08:05:09.12Z" becomes "2025-03-07 08:05:09.12".
    std::string stored(api.substr(0, api.size() - 1));
    stored[10] = ' ';
    return stored;
}

void handleRecent24h(History& history, const HttpRequest& req, HttpResponse& res) {
    auto key = requiredParam(req, "sensor_key");
    if (!key) return answerError(res, 400, missingSensorKey);
    std::optional<std::string> after;
    // since is optional, but if it is present it must be valid: an empty or malformed value
    // answers 400 and is not ignored.
    if (auto since = queryValue(req, "since")) {
        auto stored = storedTimestamp(*since);
        if (!stored) return answerError(res, 400, stored.error().message);
        after = std::move(stored.value());
    }
    answerSeries(res, history.recent(*key, after));
}

void handleHistoryRange(History& history, const HttpRequest& req, HttpResponse& res) {
    auto key = requiredParam(req, "sensor_key");
    if (!key) return answerError(res, 400, missingSensorKey);
    auto days = parseDays(queryValue(req, "days"));
    if (!days) return answerError(res, 400, days.error().message);
    answerSeries(res, history.range(*key, *days));
}

void handleHistoryDay(History& history, const HttpRequest& req, HttpResponse& res) {
    auto key = requiredParam(req, "sensor_key");
    auto date = requiredParam(req, "date");
    // If either parameter is missing or empty, the route answers one shared message.
    if (!key || !date) return answerError(res, 400, "缺少参数");
    answerSeries(res, history.day(*key, *date));
}

void handleAlarms(AlarmLog& alarmLog, const HttpRequest& req, HttpResponse& res) {
    auto key = requiredParam(req, "sensor_key");
    if (!key) return answerError(res, 400, missingSensorKey);
    auto alarms = alarmLog.latest(*key);
    if (!alarms) return answerError(res, 500, alarms.error().message);
    // With no alarms the answer is null rather than an empty array, matching the series lists.
    if (alarms->empty()) return answerJson(res, 200, "null");
    JsonWriter w;
    w.beginArray();
    for (const AlarmEntry& a : alarms.value()) {
        // Keys in sorted order, as the answer is a map.
        w.beginObject();
        w.key("ack");
        if (a.ack) {
            w.beginObject();
            w.key("note").string(a.ack->note);
            w.key("time").string(apiTimestamp(a.ack->time));
            w.key("user").string(a.ack->user);
            w.endObject();
        } else {
            w.null();
        }
        w.key("alarm_type").string(a.alarmType);
        w.key("current_value").number(a.currentValue);
        w.key("deliveries").beginArray();
        for (const DeliveryState& d : a.deliveries) {
            w.beginObject();
            w.key("channel").string(d.channel);
            // The error key is left out when there is no error, whereas time is always written, as
            // null when absent.
            if (d.error) w.key("error").string(*d.error);
            w.key("state").string(d.state);
            w.key("time");
            if (d.time) w.string(apiTimestamp(*d.time));
            else w.null();
            w.endObject();
        }
        w.endArray();
        // duration appears only for an ended alarm, while end_time is always written, as null
        // while the alarm is still open.
        if (a.endTime) w.key("duration").integer(a.duration);
        w.key("end_time");
        if (a.endTime) w.string(apiTimestamp(*a.endTime));
        else w.null();
        w.key("id").integer(a.id);
        w.key("mail_sent").boolean(a.mailSent);
        w.key("silenced").boolean(a.silenced);
        // A missing start time goes out as an empty string, not null.
        w.key("start_time").string(a.startTime ? apiTimestamp(*a.startTime) : "");
        w.key("threshold").number(a.threshold);
        w.endObject();
    }
    w.endArray();
    answerJson(res, 200, w.take());
}

}  // namespace sensor
