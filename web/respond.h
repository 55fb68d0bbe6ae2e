// Answers and request parameters shared by every handler of the web service.
#pragma once

#include "web/http.h"

#include <optional>
#include <string>
#include <string_view>

namespace sensor {

inline constexpr const char* jsonContentType = "application/json; charset=utf-8";
inline constexpr const char* textContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view notFoundText = "404 page not found";
// The most days that a request for history or an export may cover: ten years.
inline constexpr int maxRequestDays = 3660;

void answerJson(HttpResponse& res, int status, std::string body);
// The error object {"error": message}, with "field": field when a field is named
// (the JSON key of the setting refused).
void answerError(HttpResponse& res, int status, std::string_view message, std::string_view field = {});
void answerText(HttpResponse& res, int status, std::string_view text);
// 404 "404 page not found", the answer to every request that matches no route.
void answerNotFound(HttpResponse& res);

// The first value of a query parameter, URL-decoded; nothing when it is absent.
// A pair whose escapes are malformed or that holds a ";" is ignored.
std::optional<std::string> queryValue(const HttpRequest& req, std::string_view name);

}  // namespace sensor
