// The history and alarm API: one SELECT on the database per request, for one
// sensor named by the query parameter sensor_key.
#pragma once

#include "core/config.h"
#include "core/error.h"
#include "store/alarm_log.h"
#include "store/history.h"
#include "web/http.h"

#include <optional>
#include <string>
#include <string_view>

namespace sensor {

// GET /api/recent: every reading of the last 24 hours; with since (a time as the
// answers write them, see storedTimestamp), only those after it.
void handleRecent24h(History& history, const HttpRequest& req, HttpResponse& res);
// GET /api/history-range?days=N (7 when absent, at most maxRequestDays of
// web/respond.h): single readings up to 2 days, hourly averages up to 30, daily
// averages beyond.
void handleHistoryRange(History& history, const HttpRequest& req, HttpResponse& res);
// GET /api/history-day?date=YYYY-MM-DD: every reading of that day.
void handleHistoryDay(History& history, const HttpRequest& req, HttpResponse& res);
// GET /api/alarms: the five alarm episodes that started last, newest first.
void handleAlarms(AlarmLog& alarmLog, const HttpRequest& req, HttpResponse& res);

// The days parameter: 7 when absent; otherwise an optional sign and decimal digits,
// from 1 to maxRequestDays.
Result<NativeInt> parseDays(const std::optional<std::string>& text);

// A stored date-time as the API answers it: "2025-03-07 08:05:09" becomes
// "2025-03-07T08:05:09Z" (no zone conversion); text that is no date-time stays as it is.
std::string apiTimestamp(const std::string& stored);
// The way back, for a time a client sends: "2025-03-07T08:05:09Z" or with a
// fraction, "2025-03-07T08:05:09.5Z", becomes "2025-03-07 08:05:09" or
// "2025-03-07 08:05:09.5"; an error for any other text and for a day or time that
// does not exist.
Result<std::string> storedTimestamp(std::string_view api);

}  // namespace sensor
