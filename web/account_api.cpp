/*
 * Handles the account requests of the dashboard: each reads the login that authentication attached
 * to the request, decodes its JSON body through the JsonRecord field lists below, and applies
 * changes through changeAndAnswer with a lambda that edits the configuration or returns a Refusal.
 * Passwords are cleaned, length-checked and hashed before that lambda runs, so the slow hash stays
 * outside the change itself. Once the change answers 200, the new hash and password go to the
 * password checker, so the next request with them skips hashing. auth's own login is handled apart
 * from the users list throughout.
 */
#include "web/account_api.h"

#include "core/format.h"
#include "core/json_in.h"
#include "core/json_out.h"
#include "core/password_hash.h"
#include "web/config_api.h"
#include "web/respond.h"

namespace sensor {

namespace {

struct PasswordChange {
    std::string OldPassword;
    std::string NewPassword;
};

struct AccountRequest {
    std::string Name;
    std::string Role;
    std::string Password;
};

}  // namespace

// Maps each JSON key to its field for decodeJsonDocument; the same list of pairs serves every use
// of the record.
template <>
struct JsonRecord<PasswordChange> {
    static constexpr std::string_view name = "PasswordChange";
    static void eachField(auto& r, auto&& f) {
        f("old_password", r.OldPassword);
        f("new_password", r.NewPassword);
    }
};

template <>
struct JsonRecord<AccountRequest> {
    static constexpr std::string_view name = "AccountRequest";
    static void eachField(auto& r, auto&& f) {
        f("name", r.Name);
        f("role", r.Role);
        f("password", r.Password);
    }
};

namespace {

// The hash of a new password (cleaned as logins are), or the answer that refuses it.
// field: the request's key of the password.
std::optional<std::string> newPasswordHash(const std::string& password, std::string_view field, HttpResponse& res) {
    // The length counts UTF-8 characters, not bytes: eight Chinese characters (24 bytes) pass,
    // while seven ASCII letters fail.
    if (utf8Characters(password) < minPasswordCharacters) {
        answerError(res, 400, format("密码至少需要 %d 个字符", minPasswordCharacters), field);
        return std::nullopt;
    }
    // A hash that cannot be made is not the request's doing, so it answers 500 without naming a
    // field.
    Result<std::string> hash = hashPassword(password);
    if (!hash) {
        answerError(res, 500, hash.error().message);
        return std::nullopt;
    }
    return hash.value();
}

// Compares cleaned names, as the callers clean the name they look for, and returns the first
// match; there is nothing to find when the configuration has no users list at all.
UserAccount* findUser(Config& c, const std::string& name) {
    if (!c.Users) return nullptr;
    for (UserAccount& u : *c.Users)
        if (cleanString(u.Name) == name) return &u;
    return nullptr;
}

}  // namespace

// Relies on authentication having set req.login; the role goes out as the same name that parseRole
// reads.
void handleMe(const HttpRequest& req, HttpResponse& res) {
    JsonWriter w;
    w.beginObject().key("user").string(req.login->user).key("role").string(roleName(req.login->role)).endObject();
    answerJson(res, 200, w.take());
}

void handleChangePassword(ConfigStore& config, Records& records, Authentication& auth, const HttpRequest& req,
                          HttpResponse& res) {
    PasswordChange r;
    if (auto err = decodeJsonDocument(req.body, r)) return answerError(res, 400, err->message);
    const std::string user = req.login->user;
    // The old password is checked with mayHash true, so this request waits for a hash if needed;
    // any outcome but Accepted answers 403 on old_password.
    const auto verdict = auth.passwords.check(*config.current(), user, cleanString(r.OldPassword), true);
    if (verdict.outcome != PasswordChecker::Outcome::Accepted)
        return answerError(res, 403, "原密码不正确", "old_password");
    const std::string password = cleanString(r.NewPassword);
    const std::optional<std::string> hash = newPasswordHash(password, "new_password", res);
    if (!hash) return;
    // The login is looked up again inside the change, against the configuration being changed.
    // auth's login takes the hash and loses its clear password, so findAccount uses the hash from
    // then on. A users entry takes only the hash, and a login found in neither place is refused
    // with 404.
    changeAndAnswer(config, records, req, res, [&](Config& c) -> std::optional<Refusal> {
        if (user == cleanString(c.Auth.Username)) {
            c.Auth.PasswordHash = *hash;
            c.Auth.Password.clear();
        } else if (UserAccount* u = findUser(c, user)) {
            u->PasswordHash = *hash;
        } else {
            return Refusal{404, "未找到用户"};
        }
        return std::nullopt;
    });
    // Only a change that answered 200 is remembered, under the new hash, so the next request with
    // the new password costs no hash.
    if (res.status == 200) auth.passwords.remember(user, *hash, password);
}

// auth's login goes first, always admin and fixed. The users entries follow with their role as
// written and, when accountProblem finds one, the reason the entry cannot log in, so an invalid
// entry is listed rather than hidden.
void handleListUsers(const ConfigStore& config, const HttpRequest&, HttpResponse& res) {
    const std::shared_ptr<const Config> c = config.current();
    JsonWriter w;
    w.beginObject().key("users").beginArray();
    w.beginObject().key("name").string(cleanString(c->Auth.Username)).key("role").string("admin");
    w.key("fixed").boolean(true).endObject();
    if (c->Users)
        for (const UserAccount& u : *c->Users) {
            w.beginObject().key("name").string(cleanString(u.Name)).key("role").string(u.Role);
            w.key("fixed").boolean(false);
            const std::string problem = accountProblem(*c, u);
            if (!problem.empty()) w.key("problem").string(problem);
            w.endObject();
        }
    w.endArray().endObject();
    answerJson(res, 200, w.take());
}

void handlePutUser(ConfigStore& config, Records& records, Authentication& auth, const HttpRequest& req,
                   HttpResponse& res) {
    AccountRequest r;
    if (auto err = decodeJsonDocument(req.body, r)) return answerError(res, 400, err->message);
    const std::string name = cleanString(r.Name);
    // The role is checked before any hashing; the name is checked only inside the change, and only
    // for a new account.
    if (!parseRole(r.Role)) return answerError(res, 400, "角色必须是 viewer、operator 或 admin", "role");
    const std::string password = cleanString(r.Password);
    std::optional<std::string> hash;
    // An empty password keeps an existing account's hash; a refused password has already been
    // answered, so the request ends here.
    if (!password.empty() && !(hash = newPasswordHash(password, "password", res))) return;
    changeAndAnswer(config, records, req, res, [&](Config& c) -> std::optional<Refusal> {
        // An existing account keeps its name and takes the new role; its hash changes only when a
        // password came.
        if (UserAccount* u = findUser(c, name)) {
            u->Role = r.Role;
            if (hash) u->PasswordHash = *hash;
            return std::nullopt;
        }
        // A new account is appended first and then checked where it stands, as the last entry,
        // because accountProblem compares only entries before it for duplicates.
        if (!hash) return Refusal{400, "新用户需要密码"};
        if (!c.Users) c.Users.emplace();
        c.Users->push_back(UserAccount{name, r.Role, *hash});
        const std::string problem = accountProblem(c, c.Users->items.back());
        if (!problem.empty()) return Refusal{400, problem};
        return std::nullopt;
    });
    // Remembered only when a password was given and the change answered 200.
    if (res.status == 200 && hash) auth.passwords.remember(name, *hash, password);
}

void handleDeleteUser(ConfigStore& config, Records& records, const HttpRequest& req, HttpResponse& res) {
    // A missing name parameter is looked up as the empty name.
    const std::string name = cleanString(queryValue(req, "name").value_or(""));
    changeAndAnswer(config, records, req, res, [&](Config& c) -> std::optional<Refusal> {
        if (!findUser(c, name)) return Refusal{404, "未找到用户"};
        // findUser found the name, so c.Users exists here; erase_if removes every entry whose
        // cleaned name matches, duplicates included.
        std::erase_if(c.Users->items, [&](const UserAccount& u) { return cleanString(u.Name) == name; });
        return std::nullopt;
    });
}

}  // namespace sensor
