// Personal logins against the real program: what each role may do, hashed
// passwords, a change of one's own password and the administrators' accounts API;
// and the parts underneath: the account checks, the remembered passwords, the
// client address behind a proxy.
#include "core/password_hash.h"
#include "web/accounts.h"
#include "web/client_address.h"
#include "support/web_client.h"

#include <gtest/gtest.h>

using namespace sensor;

namespace {

// value() is taken without a check, so a failed hash stops the test at setup instead of leaving an
// empty hash in the config. The test cost keeps building three accounts per server cheap.
std::string testHash(const std::string& password) { return hashPassword(password, HashCost::Test).value(); }

// admin/secret in auth, and one account of each role, each with the password "<name>-pass".
std::string configWithAccounts() {
    // The hashes are spliced between raw-string pieces. The single modbus server with slave 1
    // gives the sensor key that the alarm and sensor-config cases below address.
    return R"({"modbus_servers":[{"ip":"127.0.0.1","port":1,"sensors":[{"slave_id":1,"name":"s"}]}],
"auth":{"username":"admin","password":"secret"},
"users":[{"name":"vera","role":"viewer","password_hash":")" + testHash("vera-pass") + R"("},
         {"name":"otto","role":"operator","password_hash":")" + testHash("otto-pass") + R"("},
         {"name":"ada","role":"admin","password_hash":")" + testHash("ada-pass") + R"("}],
"web":{"port":PORT}})";
}

// Logs in with the "<name>-pass" convention, so only accounts created that way pass, such as the
// three configured ones and nina added later.
HttpReply as(const SensorServer& server, const std::string& user, const std::string& method,
             const std::string& target, const std::optional<std::string>& body = std::nullopt) {
    return request(server.port, method, target, {{"Authorization", basicAuth(user, user + "-pass")}}, body);
}

}  // namespace

TEST(Roles, EachRouteIsOpenToTheRolesItNames) {
    SensorServer server(configWithAccounts());
    // Acknowledges an id that no alarm is given to have. An allowed role only has to get past the
    // role check, so a not-found answer still counts as allowed.
    const std::string ack = R"({"id":999,"note":""})";
    // Sends every limit of the only configured sensor, so that the admin's change is a complete,
    // well-formed request.
    const std::string sensorChange =
        R"({"ip":"127.0.0.1","slave_id":1,"temp_high":30,"temp_low":0,"humi_high":80,"humi_low":20,"alarm_duration":0,"offline_timeout":5})";
    struct Case {
        std::string method, target;
        std::optional<std::string> body;
        bool viewer, operatorRole, admin;
    } cases[] = {
        {"GET", "/api/latest", {}, true, true, true},
        {"GET", "/api/alarms?sensor_key=127.0.0.1:1", {}, true, true, true},
        {"GET", "/metrics", {}, true, true, true},
        {"GET", "/api/me", {}, true, true, true},
        {"PUT", "/api/alarm-ack", ack, false, true, true},
        {"PUT", "/api/sensor-config", sensorChange, false, false, true},
        {"PUT", "/api/gateway-config", R"({"ip":"127.0.0.1","name":"g"})", false, false, true},
        {"GET", "/api/users", {}, false, false, true},
        {"DELETE", "/api/users?name=nobody", {}, false, false, true},
    };
    for (const Case& c : cases) {
        // Each case runs as all three accounts on one server, in the order viewer, operator,
        // admin. The admin's sensor and gateway changes therefore stay in place for the later
        // cases.
        for (auto [user, allowed] : {std::pair{"vera", c.viewer}, {"otto", c.operatorRole}, {"ada", c.admin}}) {
            SCOPED_TRACE(c.method + " " + c.target + " as " + user);
            HttpReply r = as(server, user, c.method, c.target, c.body);
            // An allowed request may still fail on its own merits, such as an unknown id or user,
            // so only the two authentication refusals are ruled out.
            if (allowed) {
                EXPECT_NE(r.status, 403) << r.body;
                EXPECT_NE(r.status, 401) << r.body;
            } else {
                // A role refusal is 403 with an exact JSON body, never a 401, because the
                // credentials themselves were good.
                EXPECT_EQ(r.status, 403);
                EXPECT_EQ(r.body, R"({"error":"Forbidden"})");
            }
        }
    }
}

TEST(Roles, WhoIsLoggedIn) {
    SensorServer server(configWithAccounts());
    EXPECT_EQ(as(server, "otto", "GET", "/api/me").body, R"({"user":"otto","role":"operator"})");
    // server.get's credentials are answered as auth's login, which has the admin role without any
    // entry in users.
    EXPECT_EQ(server.get("/api/me").body, R"({"user":"admin","role":"admin"})");
    // A known name with another account's password is refused outright; it logs in as neither
    // account.
    EXPECT_EQ(request(server.port, "GET", "/api/me", {{"Authorization", basicAuth("otto", "vera-pass")}}).status, 401);
}

TEST(Accounts, AdministratorsAddChangeAndRemoveAccounts) {
    SensorServer server(configWithAccounts());
    auto put = [&](const std::string& body) { return as(server, "ada", "PUT", "/api/users", body); };

    EXPECT_EQ(put(R"({"name":"nina","role":"viewer","password":"nina-pass"})").status, 200);
    EXPECT_EQ(as(server, "nina", "GET", "/api/me").body, R"({"user":"nina","role":"viewer"})");
    // The new account is written to config.json in its formatted layout, with a space after the
    // colon. The clear password must not appear anywhere in that file.
    const std::string file = readFile(server.dir.path + "/config.json");
    EXPECT_EQ(file.find("nina-pass"), std::string::npos) << "a password in the clear";
    EXPECT_NE(file.find(R"("name": "nina")"), std::string::npos) << file;

    // An existing account changed without a password keeps its password and takes the new role.
    // The same body for an unknown name is refused below.
    EXPECT_EQ(put(R"({"name":"nina","role":"operator"})").status, 200);
    EXPECT_EQ(as(server, "nina", "GET", "/api/me").body, R"({"user":"nina","role":"operator"})");

    struct Refused {
        std::string name, body;
        int status;
    } refused[] = {
        {"short password", R"({"name":"max","role":"viewer","password":"short"})", 400},
        {"unknown role", R"({"name":"max","role":"root","password":"long enough"})", 400},
        {"new account without a password", R"({"name":"max","role":"viewer"})", 400},
        {"the name of auth's login", R"({"name":"admin","role":"viewer","password":"long enough"})", 400},
        {"a colon in the name", R"({"name":"a:b","role":"viewer","password":"long enough"})", 400},
        {"not JSON", "{", 400},
    };
    // Each refusal is 400 with a JSON error field. None of them may leave max behind, as the
    // listing below checks.
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        HttpReply r = put(c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_NE(r.body.find(R"("error":)"), std::string::npos) << r.body;
    }

    const std::string list = as(server, "ada", "GET", "/api/users").body;
    EXPECT_EQ(list.find("max"), std::string::npos);
    // auth's login is listed with fixed true, and accounts from users are listed with fixed false.
    EXPECT_NE(list.find(R"({"name":"admin","role":"admin","fixed":true})"), std::string::npos) << list;
    EXPECT_NE(list.find(R"({"name":"nina","role":"operator","fixed":false})"), std::string::npos) << list;

    EXPECT_EQ(as(server, "ada", "DELETE", "/api/users?name=nina").status, 200);
    EXPECT_EQ(as(server, "nina", "GET", "/api/me").status, 401);
    // Deleting the same account twice gives 404 the second time.
    EXPECT_EQ(as(server, "ada", "DELETE", "/api/users?name=nina").status, 404);
    // auth's login is not among the deletable accounts, so it answers like an unknown name.
    EXPECT_EQ(as(server, "ada", "DELETE", "/api/users?name=admin").status, 404) << "auth's login stays";
}

TEST(Accounts, EveryLoginChangesItsOwnPassword) {
    SensorServer server(configWithAccounts());
    auto change = [&](const std::string& authorization, const std::string& body) {
        return request(server.port, "PUT", "/api/password", {{"Authorization", authorization}}, body);
    };
    // A wrong old password is 403, not 401, because the request itself is authenticated with the
    // current password.
    HttpReply wrongOld = change(basicAuth("vera", "vera-pass"), R"({"old_password":"nope","new_password":"new-vera-pass"})");
    EXPECT_EQ(wrongOld.status, 403);
    EXPECT_EQ(change(basicAuth("vera", "vera-pass"), R"({"old_password":"vera-pass","new_password":"short"})").status,
              400);
    EXPECT_EQ(change(basicAuth("vera", "vera-pass"), R"({"old_password":"vera-pass","new_password":"new-vera-pass"})")
                  .status,
              200);
    // After the change only the new password works. The "<name>-pass" convention used by as now
    // fails with 401.
    EXPECT_EQ(request(server.port, "GET", "/api/me", {{"Authorization", basicAuth("vera", "new-vera-pass")}}).status, 200);
    EXPECT_EQ(as(server, "vera", "GET", "/api/me").status, 401);

    // auth's login keeps its name and role; its password leaves the file.
    EXPECT_EQ(change(server.auth, R"({"old_password":"secret","new_password":"a better secret"})").status, 200);
    // For auth's login, the plain password field is emptied and an argon2id password_hash is
    // written beside it.
    const std::string file = readFile(server.dir.path + "/config.json");
    EXPECT_NE(file.find(R"("password": "")"), std::string::npos) << file;
    EXPECT_NE(file.find(R"("password_hash": "$argon2id$)"), std::string::npos) << file;
    EXPECT_EQ(request(server.port, "GET", "/api/me", {{"Authorization", basicAuth("admin", "a better secret")}}).body,
              R"({"user":"admin","role":"admin"})");
    // server.get still sends the old secret and is now refused.
    EXPECT_EQ(server.get("/api/me").status, 401);
}

TEST(Accounts, HashedLoginsSurviveARestart) {
    // The file that the dashboard wrote is read again as it was meant.
    std::string hashedAuth = R"({"modbus_servers":[{"ip":"127.0.0.1","port":1,"sensors":[]}],
"auth":{"username":"admin","password":"","password_hash":")" + testHash("from a hash") + R"("},"web":{"port":PORT}})";
    // auth has an empty plain password and a hash, so a login is checked against the hash.
    SensorServer server(hashedAuth);
    EXPECT_EQ(request(server.port, "GET", "/api/me", {{"Authorization", basicAuth("admin", "from a hash")}}).status, 200);
    // An empty password does not match the emptied plain field.
    EXPECT_EQ(request(server.port, "GET", "/api/me", {{"Authorization", basicAuth("admin", "")}}).status, 401);
}

// accountProblem returns an empty string for an acceptable account and a message otherwise. Each
// case is appended to a copy of c that already holds li, and the last item is checked, so the
// duplicate case sees li twice. Names are judged after trimming, as " wang " passes. Role spelling
// is case-sensitive, as "Admin" fails. A password_hash must parse as a hash.
TEST(AccountProblem, Table) {
    Config c;
    c.Auth.Username = "admin";
    const std::string hash = testHash("x");
    c.Users.emplace();
    c.Users->push_back(UserAccount{"li", "viewer", hash});
    struct Case {
        UserAccount account;
        std::string problem;
    } cases[] = {
        {{"wang", "operator", hash}, ""},
        {{" wang ", "admin", hash}, ""},
        {{"", "viewer", hash}, "用户名为空"},
        {{"a:b", "viewer", hash}, "用户名不能含有冒号"},
        {{"a\nb", "viewer", hash}, "用户名不能含有控制字符"},
        {{"admin", "viewer", hash}, "用户名与 auth 的管理员相同"},
        {{"li", "viewer", hash}, "用户名重复"},
        {{"wang", "Admin", hash}, "角色无效: Admin"},
        {{"wang", "viewer", "secret"}, "password_hash 不是有效的密码哈希"},
    };
    for (const Case& k : cases) {
        Config with = c;
        with.Users->push_back(k.account);
        EXPECT_EQ(accountProblem(with, with.Users->items.back()), k.problem) << k.account.Name;
    }
}

// The last argument of check permits the slow hash verification. With false, a password not yet
// remembered for the account's current hash yields NeedsHash instead of a verdict.
TEST(PasswordChecker, AHashIsPaidOnceUntilItChanges) {
    Config c;
    c.Auth.Username = "admin";
    c.Auth.Password = "plain";
    c.Users.emplace();
    c.Users->push_back(UserAccount{"li", "operator", testHash("li-pass")});
    PasswordChecker checker;
    using O = PasswordChecker::Outcome;

    // A plain password in auth is compared without hashing, so false is enough for a verdict
    // either way.
    EXPECT_EQ(checker.check(c, "admin", "plain", false).outcome, O::Accepted) << "no hash to pay";
    EXPECT_EQ(checker.check(c, "admin", "plan", false).outcome, O::Refused);
    EXPECT_EQ(checker.check(c, "nobody", "plain", false).outcome, O::Refused);

    EXPECT_EQ(checker.check(c, "li", "li-pass", false).outcome, O::NeedsHash);
    // With true the hash is verified and the name, hash and password are remembered, so the same
    // password is accepted next time without hashing.
    auto verdict = checker.check(c, "li", "li-pass", true);
    EXPECT_EQ(verdict.outcome, O::Accepted);
    EXPECT_EQ(verdict.login.user, "li");
    EXPECT_EQ(verdict.login.role, Role::Operator);
    EXPECT_EQ(checker.check(c, "li", "li-pass", false).outcome, O::Accepted) << "remembered";
    // Only the remembered password skips the hash. A different one goes to NeedsHash and is then
    // refused by the real verification.
    EXPECT_EQ(checker.check(c, "li", "li-pasS", false).outcome, O::NeedsHash) << "another password is not";
    EXPECT_EQ(checker.check(c, "li", "li-pasS", true).outcome, O::Refused);

    // A new hash (the password changed elsewhere) forgets what was remembered.
    c.Users->items[0].PasswordHash = testHash("li-new");
    // What is remembered is tied to the hash as well as the name. After the hash changes, the old
    // password needs hashing again and then fails against the new hash.
    EXPECT_EQ(checker.check(c, "li", "li-pass", false).outcome, O::NeedsHash);
    EXPECT_EQ(checker.check(c, "li", "li-pass", true).outcome, O::Refused);
    // remember stores a password for a name and hash without verifying it. The next check then
    // accepts that password without paying for a hash.
    checker.remember("li", c.Users->items[0].PasswordHash, "li-new");
    EXPECT_EQ(checker.check(c, "li", "li-new", false).outcome, O::Accepted);
}

// X-Forwarded-For is believed only when the direct peer is a trusted proxy. Its header lines are
// read as one list from the right, entries are trimmed, trusted proxies are skipped, and the first
// other entry is the client. Entries that are all proxies or all empty leave the peer. For
// example, a list whose right end is a trusted proxy yields the entry before it.
TEST(ClientAddress, ForwardedForCountsOnlyFromTrustedProxies) {
    Config c;
    c.Web.TrustedProxies.emplace();
    c.Web.TrustedProxies->push_back("127.0.0.1");
    c.Web.TrustedProxies->push_back("10.0.0.2");
    struct Case {
        std::string peer;
        std::vector<std::string> forwarded;
        std::string client;
    } cases[] = {
        {"127.0.0.1", {}, "127.0.0.1"},
        {"127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
        {"127.0.0.1", {"198.51.100.1, 203.0.113.7"}, "203.0.113.7"},
        {"127.0.0.1", {"203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
        {"127.0.0.1", {"198.51.100.1", "203.0.113.7 , 10.0.0.2"}, "203.0.113.7"},
        {"127.0.0.1", {"10.0.0.2"}, "127.0.0.1"},
        {"127.0.0.1", {" , "}, "127.0.0.1"},
        {"192.0.2.9", {"203.0.113.7"}, "192.0.2.9"},
    };
    for (const Case& k : cases) {
        HttpRequest req;
        req.remoteAddr = k.peer;
        for (const std::string& v : k.forwarded) req.headers.emplace_back("X-Forwarded-For", v);
        // The printed forwarded list identifies which case failed.
        EXPECT_EQ(clientAddress(req, c), k.client) << k.peer << " " << testing::PrintToString(k.forwarded);
    }
    Config noProxies;
    HttpRequest req;
    req.remoteAddr = "127.0.0.1";
    req.headers.emplace_back("X-Forwarded-For", "203.0.113.7");
    // With no trusted proxies configured, the header is never believed, even from the loopback
    // peer.
    EXPECT_EQ(clientAddress(req, noProxies), "127.0.0.1");
}
