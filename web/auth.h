// HTTP Basic authentication of the JSON API against config.auth.
#pragma once

#include "core/config.h"
#include "core/config_store.h"
#include "web/router.h"

#include <string>
#include <string_view>

namespace sensor {

// The middleware of the "/api" group: passes requests whose Authorization header
// carries the configured credentials, answers 401 {"error":"Unauthorized"} to the rest.
Middleware authMiddleware(const ConfigStore& config);

// True when the value of an Authorization header ("Basic " and the Base64 of
// user:password, standard or URL-safe alphabet, padding optional) carries the
// configured user name and password.
bool validateAuthHeader(std::string_view auth, const AuthConfig& expected);

// The user name of the request's Basic credentials (checked by the middleware); "" without.
std::string loginName(const HttpRequest& req);

// Trims Unicode white space at both ends, then removes one leading byte order mark,
// then removes every invalid UTF-8 sequence.
std::string cleanString(std::string_view s);

}  // namespace sensor
