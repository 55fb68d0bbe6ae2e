// The logins in the dashboard: who is logged in, a change of one's own password,
// and the administrators' list of accounts. Changes go to config.json's users
// (and auth's password_hash for auth's login) as password hashes.
#pragma once

#include "core/config_store.h"
#include "store/records.h"
#include "web/auth.h"
#include "web/http.h"

namespace sensor {

// Passwords shorter than this many characters are refused.
inline constexpr size_t minPasswordCharacters = 8;

// GET /api/me: {"user": ..., "role": ...}.
void handleMe(const HttpRequest& req, HttpResponse& res);
// PUT /api/password {"old_password", "new_password"}: 403 when the old one is wrong.
void handleChangePassword(ConfigStore& config, Records& records, Authentication& auth, const HttpRequest& req,
                          HttpResponse& res);
// GET /api/users: {"users": [{"name", "role", "fixed"}]}, auth's login first and
// fixed (it is config.json's own and cannot be removed or given another role).
void handleListUsers(const ConfigStore& config, const HttpRequest& req, HttpResponse& res);
// PUT /api/users {"name", "role", "password"}: adds the account, or changes the role
// and (when given) the password of an existing one.
void handlePutUser(ConfigStore& config, Records& records, Authentication& auth, const HttpRequest& req,
                   HttpResponse& res);
// DELETE /api/users?name=...: removes the account; 404 when there is none.
void handleDeleteUser(ConfigStore& config, Records& records, const HttpRequest& req, HttpResponse& res);

}  // namespace sensor
