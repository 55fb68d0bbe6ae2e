// Basic authentication of the API: the header table against the real program,
// and cleanString's normalisation.
#include "web/auth.h"
#include "support/web_client.h"

#include <gtest/gtest.h>

using namespace sensor;

namespace {

// The configured password has trailing spaces, a colon, and Base64 bytes that use
// "+" and "/" in the standard alphabet.
const std::string password = "pa:ss>>?";

// Rewrites a standard Base64 token in the URL-safe alphabet and drops its padding; the table
// expects this form to be accepted too.
std::string urlSafeUnpadded(std::string token) {
    for (char& c : token) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!token.empty() && token.back() == '=') token.pop_back();
    return token;
}

}  // namespace

TEST(Authentication, HeaderTable) {
    // The stored user and password carry white space at their ends, yet the trimmed credentials
    // must match, so the server trims both sides before comparing.
    SensorServer server(R"({"modbus_servers":[{"ip":"127.0.0.1","port":1,"sensors":[]}],
"auth":{"username":" admin","password":"pa:ss>>?  "},"web":{"port":PORT}})");
    const std::string token = base64("admin:" + password);
    // Without a "+" or "/" and a "=" in the token, the URL-safe and padding cases would not
    // exercise anything.
    ASSERT_NE(token.find_first_of("+/"), std::string::npos);
    ASSERT_NE(token.find('='), std::string::npos);
    const std::string bom = "\xEF\xBB\xBF";
    std::string percentPadding = token;
    // Only the first "=" is percent-encoded.
    percentPadding.replace(percentPadding.find('='), 1, "%3D");

    // The scheme is matched regardless of letter case, long s included, and must be followed by
    // one or more literal spaces. The whole value is trimmed, and nothing is percent-decoded. The
    // decoded text must have a colon, its two halves are cleaned with cleanString, and the
    // password compares case-sensitively.
    struct Case {
        std::string name;
        std::optional<std::string> header;
        bool accepted;
    } cases[] = {
        {"no header", std::nullopt, false},
        {"empty header", "", false},
        {"other scheme", "Bearer " + token, false},
        {"scheme alone", "Basic", false},
        {"scheme and space alone", "Basic ", false},
        {"standard", "Basic " + token, true},
        {"lower-case scheme", "basic " + token, true},
        {"upper-case scheme", "BASIC " + token, true},
        {"scheme with long s", "Ba\xC5\xBFic " + token, true},
        {"two spaces after the scheme", "Basic  " + token, true},
        {"white space around the value", " \t Basic " + token + "\t ", true},
        {"percent-encoded space after the scheme", "Basic%20" + token, false},
        {"percent-encoded letter in the scheme", "%42asic " + token, false},
        {"percent-encoded padding", "Basic " + percentPadding, false},
        {"tab instead of the space", "Basic\t" + token, false},
        {"URL-safe alphabet without padding", "Basic " + urlSafeUnpadded(token), true},
        {"padding already present and one more", "Basic " + token + "=", false},
        {"not Base64", "Basic !!!!", false},
        {"data after padding", "Basic " + base64("admin:x") + "YWFh", false},
        {"spaces around the decoded names", "Basic " + base64("  admin : " + password + " \t"), true},
        {"byte order mark before the user name", "Basic " + base64(bom + "admin:" + password), true},
        {"byte order mark and a space", "Basic " + base64(bom + " admin:" + password), false},
        {"invalid UTF-8 bytes", "Basic " + base64("ad\xFFmin:" + password + "\xC0"), true},
        {"no colon", "Basic " + base64("admin" + password), false},
        {"colon in the password cut short", "Basic " + base64("admin:pa"), false},
        {"wrong password", "Basic " + base64("admin:pa:ss>>!"), false},
        {"password in other letter case", "Basic " + base64("admin:PA:SS>>?"), false},
        {"wrong user", "Basic " + base64("root:" + password), false},
        {"empty credentials", "Basic " + base64(":"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderList headers;
        if (c.header) headers.emplace_back("Authorization", *c.header);
        HttpReply r = request(server.port, "GET", "/api/servers", headers);
        if (c.accepted) {
            EXPECT_EQ(r.status, 200) << r.body;
        } else {
            // Every refusal is the same 401 JSON body.
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.body, R"({"error":"Unauthorized"})");
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
            // A login starts the address's failures from nothing, so that the
            // table's failures do not add up to a pause.
            EXPECT_EQ(request(server.port, "GET", "/api/servers", {{"Authorization", "Basic " + token}}).status, 200);
        }
        // No refusal or acceptance carries a WWW-Authenticate header.
        EXPECT_FALSE(r.hasHeader("WWW-Authenticate"));
    }
}

// Header names match without regard to case, and tabs around a value are trimmed. With two
// Authorization lines only the first counts. A bare LF ends a line. A space before the colon means
// the line is not the Authorization header.
TEST(Authentication, HeaderLinesAsSent) {
    SensorServer server(R"({"modbus_servers":[{"ip":"127.0.0.1","port":1,"sensors":[]}],
"auth":{"username":"admin","password":"secret"},"web":{"port":PORT}})");
    const std::string valid = basicAuth("admin", "secret");
    struct Case {
        std::string name, headerLines;
        int status;
    } cases[] = {
        {"name in small letters, tabs around the value", "authorization:\t" + valid + "\t\r\n", 200},
        {"first of two values counts", "Authorization: Basic%20x\r\nAuthorization: " + valid + "\r\n", 401},
        {"second of two values does not count", "Authorization: " + valid + "\r\nAuthorization: Basic%20x\r\n", 200},
        {"line ending in a bare LF counts", "Authorization: " + valid + "\n", 200},
        {"name with a space before the colon", "Authorization : " + valid + "\r\n", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = sendRaw(server.port, "GET /api/servers HTTP/1.1\r\nHost: x\r\n" + c.headerLines +
                                               "Connection: close\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << r.body;
    }

    // Credentials are not carried over to the next request on the connection.
    HttpReply r = sendRaw(server.port, "GET /api/servers HTTP/1.1\r\nHost: x\r\nAuthorization: " + valid +
                                           "\r\n\r\nGET /api/servers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The status comes from the first response, while the second's 401 status line is found in the
    // body read until the connection closes.
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("HTTP/1.1 401 "), std::string::npos) << r.body;
}

TEST(Authentication, EveryApiRouteIsGuardedAndThePagesAreNot) {
    SensorServer server(R"({"modbus_servers":[{"ip":"127.0.0.1","port":1,"sensors":[]}],
"auth":{"username":"admin","password":"secret"},"web":{"port":PORT}})");
    // Each GET route refuses requests without credentials and answers 200 with server.get's
    // credentials, whatever its query.
    for (std::string target : {"/api/servers", "/api/latest", "/api/recent?sensor_key=k", "/api/history-range?sensor_key=k",
                               "/api/history-day?sensor_key=k&date=2025-03-07", "/api/alarms?sensor_key=k",
                               "/api/sensors-status"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(request(server.port, "GET", target).status, 401);
        EXPECT_EQ(server.get(target).status, 200);
    }
    // The PUT routes refuse requests without credentials before the "{}" body matters.
    for (std::string target : {"/api/sensor-config", "/api/gateway-config"})
        EXPECT_EQ(request(server.port, "PUT", target, {}, "{}").status, 401) << target;
    // The pages themselves need no login.
    EXPECT_EQ(request(server.port, "GET", "/").status, 200);
    EXPECT_EQ(request(server.port, "GET", "/login").status, 200);
}

// cleanString trims Unicode white space from both ends, then removes one leading byte order mark
// without trimming again, then drops invalid UTF-8 bytes. An invalid byte is not white space, so
// it halts trimming: "\xFF \x80" trims nothing, and dropping both bytes leaves the space.
TEST(CleanString, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"admin", "admin"},
        {"  admin\t\r\n", "admin"},
        {"\xC2\xA0" "admin\xE3\x80\x80", "admin"},            // no-break space, ideographic space
        {"\xE2\x80\x80" "a b\xE2\x80\x8A", "a b"},            // U+2000, U+200A; inner space kept
        {"\xC2\x85" "x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80", "x"},
        {"\v\fx", "x"},
        {"\xEF\xBB\xBF" "admin", "admin"},                    // byte order mark removed once
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "admin", "\xEF\xBB\xBF" "admin"},
        {"\xEF\xBB\xBF admin", " admin"},                     // no second trim behind the mark
        {" \xEF\xBB\xBF" "admin ", "admin"},
        {"\xE2\x80\x8B" "admin", "\xE2\x80\x8B" "admin"},     // zero-width space is not white space
        {"ad\xFFmin", "admin"},
        {"\xC0\xAF" "a", "a"},                                // overlong encoding
        {"\xED\xA0\x80" "a", "a"},                            // surrogate
        {"a\xE4\xB8", "a"},                                   // truncated character
        {"\xF4\x90\x80\x80" "a", "a"},                        // beyond U+10FFFF
        {"密码", "密码"},
        {"\xFF \x80", " "},  // invalid bytes stop the trimming, then go
        {"", ""},
    };
    // The printed input identifies the failing case, since many inputs differ only in unprintable
    // bytes.
    for (const Case& c : cases) EXPECT_EQ(cleanString(c.in), c.out) << testing::PrintToString(c.in);
}
