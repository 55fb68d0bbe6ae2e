// How answers go out: gzip when the client takes it, entity tags and 304 for
// conditional GETs, Cache-Control by route. The parsing rules in-process, then the
// real program answering a real client, whose gzip bodies zlib inflates here.
#include "web/encoding.h"
#include "web/validators.h"
#include "support/web_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <regex>

using namespace sensor;

namespace {

// The data of one whole gzip member; nothing when it is not one.
std::optional<std::string> gunzip(const std::string& data) {
    // Zero-initialising z_stream leaves zalloc, zfree and opaque null, so zlib uses its default
    // allocator.
    z_stream z{};
    // A window size of 15 plus 16 makes zlib accept only a gzip wrapper, so a raw zlib stream is
    // rejected.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    // zlib's next_in is non-const, but inflate only reads the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc;
    // Output comes in 16 KiB pieces, and each round appends what was written. The loop ends on
    // Z_STREAM_END or on any other code, such as Z_BUF_ERROR when the input runs out before the
    // end.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    // The member counts as whole only if the stream ended and no bytes follow it. A truncated body
    // or trailing data therefore gives nothing.
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? std::optional(out) : std::nullopt;
}

}  // namespace

TEST(Gzip, InflatesToTheSameBytes) {
    std::string noise;
    // These are pseudo-random bytes from a fixed recurrence, so the data is the same on every run
    // and compresses poorly.
    for (unsigned i = 0, x = 1; i < 10000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    std::string repeated;
    // 5000 copies of a 35-byte record make 175000 bytes. The check after the loop requires them to
    // pack below 175000 / 20 = 8750 bytes.
    for (int i = 0; i < 5000; ++i) repeated += R"({"temperature":21.5,"humidity":40},)";
    // The empty and one-byte inputs check that even tiny data makes a complete gzip member.
    for (const std::string& data : {std::string(), std::string("a"), noise, repeated}) {
        SCOPED_TRACE(data.size());
        auto packed = gzip(data);
        ASSERT_TRUE(packed.ok());
        EXPECT_EQ(packed->substr(0, 2), "\x1f\x8b");  // the gzip magic, not a zlib header
        EXPECT_EQ(gunzip(packed.value()), data);
    }
    EXPECT_LT(gzip(repeated)->size(), repeated.size() / 20);
}

// An unknown coding without a "*" entry is refused. The cases under "Other names" show that a name
// must match in full.
TEST(AcceptEncoding, GzipTakenOrNot) {
    struct Case {
        std::string field;
        bool gzip;
    } cases[] = {
        {"", false},
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, gzip;q=0.5", true},
        {" gzip ; q=0.001 ", true},
        {"gzip;Q=1", true},
        {"gzip;q=1.000", true},
        {"*", true},
        {"identity, *;q=0.1", true},
        // Refused outright, or by a q of 0 in any spelling.
        {"identity", false},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip;q=0.", false},
        {"gzip;q=0.000", false},
        {"*;q=0", false},
        // An explicit gzip entry outweighs "*".
        {"gzip;q=0, *", false},
        {"*, gzip;q=0", false},
        {"gzip;q=0, gzip", true},
        // A malformed q leaves the entry out.
        {"gzip;q=2", false},
        {"gzip;q=1.5", false},
        {"gzip;q=0.0001", false},
        {"gzip;q=", false},
        {"gzip;q=abc, *", true},
        // Other names.
        {"gzipx", false},
        {"gz", false},
        {"gzip2, *;q=0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(acceptsGzip(c.field), c.gzip) << c.field;
}

// Every JSON, text with a subtype, JavaScript and SVG type is compressible, whatever the case or
// parameters. Binary types, "text/" with no subtype and the empty string are not.
TEST(Compressible, ByMediaType) {
    struct Case {
        std::string type;
        bool compressible;
    } cases[] = {
        {"application/json; charset=utf-8", true},
        {"application/json", true},
        {"text/html; charset=utf-8", true},
        {"text/javascript; charset=utf-8", true},
        {"text/css; charset=utf-8", true},
        {"text/plain; version=0.0.4; charset=utf-8", true},
        {"text/csv; charset=utf-8", true},
        {"Text/HTML", true},
        {"image/svg+xml", true},
        {"application/javascript", true},
        {"image/png", false},
        {"font/woff2", false},
        {"application/octet-stream", false},
        {"text/", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(compressible(c.type), c.compressible) << c.type;
}

TEST(EntityTag, QuotedHashOfTheBodyPerCoding) {
    // Published FNV-1a values.
    EXPECT_EQ(bodyHash(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(bodyHash("a"), 0xaf63dc4c8601ec8cULL);
    // The tag is the hash as 16 lowercase hex digits in quotes, with "-gz" inside the quotes for
    // the gzip coding.
    EXPECT_EQ(entityTag(0x0123456789abcdefULL, false), "\"0123456789abcdef\"");
    EXPECT_EQ(entityTag(0x0123456789abcdefULL, true), "\"0123456789abcdef-gz\"");
    // Small hashes are zero-padded to the full 16 digits.
    EXPECT_EQ(entityTag(1, false), "\"0000000000000001\"");
    // A change of one byte anywhere changes the tag.
    const std::string body(300, 'x');
    // Changing the first, middle and last byte covers every position of the body.
    for (size_t at : {size_t(0), size_t(150), size_t(299)}) {
        std::string changed = body;
        changed[at] = 'y';
        EXPECT_NE(bodyHash(changed), bodyHash(body)) << at;
    }
}

// W/ before a listed tag is ignored, but only in that spelling. A tag without quotes, in another
// letter case, with an unclosed quote or after junk does not match.
TEST(IfNoneMatch, WeakComparisonOverAList) {
    const std::string tag = "\"0123456789abcdef\"";
    struct Case {
        std::string field;
        bool matches;
    } cases[] = {
        {tag, true},
        {"W/" + tag, true},
        {"\"other\", " + tag, true},
        {"\"other\"," + tag + ",\"more\"", true},
        {"W/\"other\" ,\tW/" + tag, true},
        {"*", true},
        {" * ", true},
        {"\"a,b\", " + tag, true},  // a comma inside a tag is part of it
        {"", false},
        {"\"other\"", false},
        {"0123456789abcdef", false},
        {"\"0123456789abcdef-gz\"", false},
        {"\"0123456789ABCDEF\"", false},
        {"w/" + tag, false},
        {"\"unclosed, " + tag, false},
        {"junk " + tag, false},
    };
    for (const Case& c : cases) EXPECT_EQ(noneMatch(c.field, tag), c.matches) << c.field;
}

namespace {

// Thirty sensors, so that the lists of the API are well above the gzip threshold.
std::string representationConfig() {
    std::string sensors;
    for (int id = 1; id <= 30; ++id) {
        if (id > 1) sensors += ',';
        sensors.append(R"({"slave_id":)").append(std::to_string(id)).append(R"(,"name":"机柜 )");
        sensors.append(std::to_string(id)).append(R"(","temp_high":30,"temp_low":5})");
    }
    return R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.2","port":1,"sensors":[)" + sensors +
           R"(]}],"auth":{"username":"admin","password":"secret"},"web":{"port":PORT},"read_interval_sec":10})";
}

// A reading a minute for the last 100 minutes.
const char* const seedRows = R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '127.0.0.2:1', datetime('now', 'localtime', '-' || i || ' minutes'), 20 + i / 4.0, 40 + i / 8.0 FROM n;
)";

class Representation : public testing::Test {
protected:
    // One server serves every test in the suite. big.js has 200 lines, so it is above the gzip
    // threshold, while small.js is below it. picture.png holds pseudo-random bytes of a media type
    // that is not compressible.
    static void SetUpTestSuite() {
        server = new SensorServer(representationConfig(), seedRows);
        std::filesystem::create_directories(server->dir.file("static"));
        std::string script;
        for (int i = 0; i < 200; ++i) script += "console.log('line " + std::to_string(i) + "');\n";
        server->dir.write("static/big.js", script);
        server->dir.write("static/small.js", "console.log('small');\n");
        std::string picture;
        for (unsigned i = 0, x = 7; i < 4096; ++i) picture += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
        server->dir.write("static/picture.png", picture);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    // A request with the login and these header fields.
    static HttpReply fetch(const std::string& target, HeaderList headers = {}, const std::string& method = "GET",
                           const std::optional<std::string>& body = std::nullopt) {
        // The login is appended after the caller's fields, so every call through fetch is
        // authenticated.
        headers.emplace_back("Authorization", server->auth);
        return request(server->port, method, target, headers, body);
    }

    static SensorServer* server;
};

SensorServer* Representation::server = nullptr;

// "gzip, deflate" accepts gzip, so answers to requests with these fields may be packed.
const HeaderList takesGzip = {{"Accept-Encoding", "gzip, deflate"}};

}  // namespace

// For each target the plain body must reach gzipMinBytes, or no gzip would be applied. Comparing
// the inflated body with the plain one also needs both requests to get the same content.
TEST_F(Representation, LargeTextAnswersAreGzippedForClientsThatTakeGzip) {
    for (std::string target : {"/api/servers", "/api/latest", "/api/sensors-status",
                               "/api/recent?sensor_key=127.0.0.2%3A1", "/", "/app/dashboard.css", "/static/big.js"}) {
        SCOPED_TRACE(target);
        HttpReply plain = fetch(target);
        HttpReply packed = fetch(target, takesGzip);
        ASSERT_EQ(plain.status, 200);
        ASSERT_EQ(packed.status, 200);
        EXPECT_GE(plain.body.size(), gzipMinBytes);
        EXPECT_FALSE(plain.hasHeader("Content-Encoding"));
        EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
        EXPECT_EQ(plain.header("Content-Length"), std::to_string(plain.body.size()));

        EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
        EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
        EXPECT_EQ(packed.header("Content-Type"), plain.header("Content-Type"));
        EXPECT_EQ(packed.header("Content-Length"), std::to_string(packed.body.size()));
        EXPECT_LT(packed.body.size(), plain.body.size());
        EXPECT_EQ(gunzip(packed.body), plain.body);
    }
    // The metrics change between two scrapes; the gzipped one is whole.
    HttpReply metrics = fetch("/metrics", takesGzip);
    EXPECT_EQ(metrics.header("Content-Encoding"), "gzip");
    auto text = gunzip(metrics.body);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("# HELP sensor_temperature_celsius ")) << *text;
}

TEST_F(Representation, GzipOnlyWhenAcceptEncodingTakesIt) {
    const HttpReply plain = fetch("/api/servers");
    struct Case {
        HeaderList headers;
        bool gzip;
    } cases[] = {
        {{}, false},
        {{{"Accept-Encoding", "gzip"}}, true},
        {{{"Accept-Encoding", "*"}}, true},
        {{{"Accept-Encoding", "br;q=1, gzip;q=0.5"}}, true},
        {{{"Accept-Encoding", "gzip;q=0"}}, false},
        {{{"Accept-Encoding", "gzip;q=0, *"}}, false},
        {{{"Accept-Encoding", "identity"}}, false},
        {{{"Accept-Encoding", ""}}, false},
        // The lines of a field are one list.
        {{{"Accept-Encoding", "br"}, {"Accept-Encoding", "gzip"}}, true},
        {{{"Accept-Encoding", "*"}, {"Accept-Encoding", "gzip;q=0"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? "no Accept-Encoding" : c.headers.back().second);
        HttpReply r = fetch("/api/servers", c.headers);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
        if (c.gzip) {
            EXPECT_EQ(r.header("Content-Encoding"), "gzip");
            EXPECT_EQ(gunzip(r.body), plain.body);
        } else {
            EXPECT_FALSE(r.hasHeader("Content-Encoding"));
            EXPECT_EQ(r.body, plain.body);
        }
    }
}

// Small, binary and error answers get no Content-Encoding and no Vary, even when gzip is accepted.
TEST_F(Representation, SmallBinaryAndErrorBodiesStayPlain) {
    struct Case {
        std::string target;
        int status;
        bool login;
    } cases[] = {
        {"/static/small.js", 200, false},
        {"/static/picture.png", 200, false},
        {"/api/alarms?sensor_key=127.0.0.2%3A1", 200, true},
        {"/api/servers", 401, false},
        {"/static/missing.js", 404, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply r = c.login ? fetch(c.target, takesGzip) : request(server->port, "GET", c.target, takesGzip);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.hasHeader("Content-Encoding"));
        EXPECT_FALSE(r.hasHeader("Vary"));
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
    // The picture arrives byte for byte as written.
    EXPECT_EQ(request(server->port, "GET", "/static/picture.png", takesGzip).body,
              readFile(server->dir.file("static/picture.png")));
}

TEST_F(Representation, TheExportStreamStaysPlainAndWhole) {
    // The dates come from SQLite's localtime, the same clock used for the seeded timestamps.
    // Taking yesterday through today covers all 100 minutes, even across midnight.
    const std::string today = queryColumn(":memory:", "SELECT date('now','localtime')").at(0);
    const std::string yesterday = queryColumn(":memory:", "SELECT date('now','localtime','-1 day')").at(0);
    const std::string target = "/api/export?sensor_key=127.0.0.2%3A1&from=" + yesterday + "&to=" + today;
    HttpReply plain = fetch(target);
    HttpReply asked = fetch(target, takesGzip);
    // The streamed export is chunked, never gzipped and has no ETag, with or without
    // Accept-Encoding.
    for (const HttpReply* r : {&plain, &asked}) {
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
        EXPECT_TRUE(r->complete);
        EXPECT_FALSE(r->hasHeader("Content-Encoding"));
        EXPECT_FALSE(r->hasHeader("ETag"));
    }
    EXPECT_EQ(asked.body, plain.body);
    // Each seeded row ends in ",读数\r\n". The row for i = 1 holds 20 + 1/4.0 = 20.25 and 40 + 1/8.0
    // = 40.125.
    EXPECT_EQ(occurrences(plain.body, ",读数\r\n"), 100) << plain.body;
    EXPECT_NE(plain.body.find(",20.25,40.125,读数\r\n"), std::string::npos) << plain.body;
}

// HEAD must carry the same representation headers as GET, including the Content-Length and coding
// GET would use, but no body.
TEST_F(Representation, HeadAnswersTheHeadersOfGet) {
    for (const HeaderList& headers : {HeaderList{}, takesGzip}) {
        SCOPED_TRACE(headers.empty() ? "plain" : "gzip");
        HttpReply get = fetch("/static/big.js", headers);
        HttpReply head = fetch("/static/big.js", headers, "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, "");
        for (std::string name : {"Content-Type", "Content-Length", "Content-Encoding", "Vary", "ETag", "Cache-Control"})
            EXPECT_EQ(head.header(name), get.header(name)) << name;
        EXPECT_NE(head.header("ETag"), "");
    }
}

// Pages and static files get "no-cache", while API answers and metrics get "private, no-cache".
// The plain coding's ETag is 16 hex digits in quotes.
TEST_F(Representation, CacheControlByRoute) {
    struct Case {
        std::string target;
        std::string cacheControl;
    } cases[] = {
        {"/", "no-cache"},
        {"/login", "no-cache"},
        {"/static/small.js", "no-cache"},
        {"/static/picture.png", "no-cache"},
        {"/api/servers", "private, no-cache"},
        {"/api/sensors-status", "private, no-cache"},
        {"/api/recent?sensor_key=127.0.0.2%3A1", "private, no-cache"},
        {"/api/alarms?sensor_key=127.0.0.2%3A1", "private, no-cache"},
        {"/metrics", "private, no-cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply r = fetch(c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Cache-Control"), c.cacheControl);
        EXPECT_TRUE(std::regex_match(r.header("ETag"), std::regex("\"[0-9a-f]{16}\""))) << r.header("ETag");
    }
    // Only a 200 to GET or HEAD carries them.
    for (const HttpReply& r : {request(server->port, "GET", "/api/servers"), fetch("/nope"), fetch("/login/"),
                               fetch("/api/recent?sensor_key=127.0.0.2%3A1&since=junk"),
                               fetch("/api/gateway-config", {}, "PUT")}) {
        SCOPED_TRACE(r.head);
        EXPECT_NE(r.status, 200);
        EXPECT_FALSE(r.hasHeader("ETag"));
        EXPECT_FALSE(r.hasHeader("Cache-Control"));
    }
}

TEST_F(Representation, ConditionalGetsAnswer304WhileTheTagHolds) {
    const HttpReply plain = fetch("/api/servers");
    const HttpReply packed = fetch("/api/servers", takesGzip);
    const std::string tag = plain.header("ETag");
    const std::string gzTag = packed.header("ETag");
    // 18 characters are 16 hex digits plus two quotes. The gzip tag keeps the opening quote and
    // digits, the first 17 characters, and then adds -gz".
    ASSERT_EQ(tag.size(), 18u);
    EXPECT_EQ(gzTag, tag.substr(0, 17) + "-gz\"");
    // The gzip tag is the same on a repeated request.
    EXPECT_EQ(fetch("/api/servers", takesGzip).header("ETag"), gzTag);

    struct Case {
        std::string ifNoneMatch;
        bool gzip;
        int status;
    } cases[] = {
        {tag, false, 304},
        {"W/" + tag, false, 304},
        {"\"stale\", " + tag, false, 304},
        {"*", false, 304},
        {gzTag, true, 304},
        {"\"stale\"", false, 200},
        // A tag names one coding.
        {gzTag, false, 200},
        {tag, true, 200},
    };
    // A 304 still carries ETag, Cache-Control and Vary, but no Content-Type, Content-Encoding or
    // body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ifNoneMatch + (c.gzip ? " with gzip" : ""));
        HeaderList headers = {{"If-None-Match", c.ifNoneMatch}};
        if (c.gzip) headers.insert(headers.end(), takesGzip.begin(), takesGzip.end());
        HttpReply r = fetch("/api/servers", headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("ETag"), c.gzip ? gzTag : tag);
        EXPECT_EQ(r.header("Cache-Control"), "private, no-cache");
        EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
        if (c.status == 304) {
            EXPECT_EQ(r.body, "");
            EXPECT_FALSE(r.hasHeader("Content-Type"));
            EXPECT_FALSE(r.hasHeader("Content-Encoding"));
            // A length, when sent, must be that of the 200.
            EXPECT_EQ(r.header("Content-Length"), (c.gzip ? packed : plain).header("Content-Length"));
        } else {
            // A non-matching tag gets the full 200 in the coding asked for.
            EXPECT_EQ(c.gzip ? gunzip(r.body) : r.body, plain.body);
        }
    }
    // HEAD is conditional too; a change is not.
    EXPECT_EQ(fetch("/static/big.js", {{"If-None-Match", fetch("/static/big.js").header("ETag")}}, "HEAD").status, 304);

    // A changed body has a new tag, and the old one no longer holds.
    HttpReply put = fetch("/api/sensor-config", {{"If-None-Match", "*"}, {"Content-Type", "application/json"}}, "PUT",
                          R"({"ip":"127.0.0.2","slave_id":1,"temp_high":35})");
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_FALSE(put.hasHeader("ETag"));
    // After the change the old tag gets a full 200 with a new tag, and that new tag gets a 304.
    HttpReply changed = fetch("/api/servers", {{"If-None-Match", tag}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.header("ETag"), tag);
    EXPECT_NE(changed.body, plain.body);
    EXPECT_EQ(fetch("/api/servers", {{"If-None-Match", changed.header("ETag")}}).status, 304);
}
