// HTTP Basic authentication of the JSON API and /metrics against the logins of
// config.json (web/accounts.h), with failed logins throttled per client address.
#pragma once

#include "core/config.h"
#include "core/config_store.h"
#include "web/accounts.h"
#include "web/login_throttle.h"
#include "web/router.h"

#include <optional>
#include <string>
#include <string_view>

namespace sensor {

// The user name and password of a Basic Authorization value ("Basic " and the
// Base64 of user:password, standard or URL-safe alphabet, padding optional), each
// cleaned; nothing when the value is not such.
struct Credentials {
    std::string user;
    std::string password;
};
std::optional<Credentials> basicCredentials(std::string_view auth);

// What the authentication of every request shares.
struct Authentication {
    PasswordChecker passwords;
    LoginThrottle throttle;
};

// The middleware of the guarded routes. A request without credentials answers 401
// {"error":"Unauthorized"}; one from an address whose logins are paused answers
// 429 with Retry-After, unchecked; a wrong user name or password answers 401 and
// counts as a failure of its address. A password that must be checked against a
// hash asks for a worker. A request that passes carries its login.
Middleware authMiddleware(const ConfigStore& config, Authentication& auth);

// Passes requests whose login has at least the role; 403 {"error":"Forbidden"} to the rest.
Middleware requireRole(Role role);

// Trims Unicode white space at both ends, then removes one leading byte order mark,
// then removes every invalid UTF-8 sequence.
std::string cleanString(std::string_view s);

}  // namespace sensor
