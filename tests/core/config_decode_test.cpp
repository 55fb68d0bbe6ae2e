/*
 * Tests decodeConfig, the JSON decoder for the configuration, against whole documents. Accepted
 * documents are decoded and handed to a per-case check on the resulting Config. Rejected documents
 * must fail with one exact message that names the member's path and the wanted type. The last
 * tests cover deeply nested input and integers as wide as the platform's long.
 */
#include "core/config.h"
#include "core/format.h"

#include <climits>
#include <gtest/gtest.h>

using namespace sensor;

namespace {

// Wraps a gateway object into a minimal document.
std::string gateway(const std::string& body) { return R"({"modbus_servers":[)" + body + "]}"; }

}  // namespace

// Each case pairs a document with a check on the decoded Config. SCOPED_TRACE names the case when
// a check fails.
TEST(ConfigDecode, AcceptedDocuments) {
    struct Case {
        std::string name, doc;
        std::function<void(const Config&)> check;
    } cases[] = {
        {"full document",
         R"({"modbus_servers":[{"name":"机房","ip":"10.0.0.5","port":502,"connection_type":"tcp",
             "register_type":"holding","temp_register":65535,"humi_register":1,"scale_temp":0.1,"scale_humi":0.1,
             "sensors":[{"slave_id":255,"name":"A","temp_high":30,"temp_low":-5.5,"humi_high":80,"humi_low":20,
                         "alarm_duration":60,"offline_timeout":5}]}],
             "auth":{"username":"admin","password":"pw"},"web":{"port":9000},"read_interval_sec":3,
             "email":{"smtp_host":"mail","smtp_port":465,"username":"u","password":"p","from":"f@x","to":["a@x","b@x"]},
             "copyright":"<p>x</p>"})",
         [](const Config& c) {
             // ASSERT ends the check lambda on a wrong size, so ModbusServers[0] is never indexed
             // out of range.
             ASSERT_EQ(c.ModbusServers.size(), 1u);
             auto& g = c.ModbusServers[0];
             EXPECT_EQ(g.Name, "机房");
             EXPECT_EQ(g.Port, 502);
             // 65535 is the largest register value accepted; RejectedDocuments shows 65536 refused
             // as uint16.
             EXPECT_EQ(g.TempRegister, 65535);
             EXPECT_EQ(g.ScaleTemp, 0.1);
             ASSERT_EQ(g.Sensors.size(), 1u);
             // 255 is the top of the uint8 slave id; 256 and -1 are refused below.
             EXPECT_EQ(g.Sensors[0].SlaveID, 255);
             EXPECT_EQ(g.Sensors[0].Alarms.TempLow, -5.5);
             EXPECT_EQ(g.Sensors[0].Alarms.OfflineTimeout, 5);
             EXPECT_EQ(c.Web.Port, 9000);
             EXPECT_EQ(c.Email.To.items, (std::vector<std::string>{"a@x", "b@x"}));
         }},
        {"keys in other letter case",
         R"({"Modbus_Servers":[{"IP":"h","Sensors":[{"SLAVE_ID":7}]}],"Read_Interval_Sec":4,"WEB":{"Port":1}})",
         [](const Config& c) {
             // These keys are written in mixed or upper case, yet they still fill the same members
             // as their lower-case forms.
             EXPECT_EQ(c.ModbusServers[0].IP, "h");
             EXPECT_EQ(c.ModbusServers[0].Sensors[0].SlaveID, 7);
             EXPECT_EQ(c.ReadIntervalSec, 4);
             EXPECT_EQ(c.Web.Port, 1);
         }},
        {"last matching key wins, in document order",
         R"({"read_interval_sec":1,"READ_INTERVAL_SEC":2,"read_interval_sec":3,"Read_interval_sec":4,
             "modbus_servers":[]})",
         [](const Config& c) { EXPECT_EQ(c.ReadIntervalSec, 4); }},
        {"unknown keys ignored", gateway(R"({"ip":"h","vendor":{"x":[1,2]},"extra":null})"),
         [](const Config& c) { EXPECT_EQ(c.ModbusServers[0].IP, "h"); }},
        {"null leaves a member untouched",
         R"({"read_interval_sec":5,"read_interval_sec":null,"web":null,"email":{"to":null},"modbus_servers":[null]})",
         [](const Config& c) {
             // The null that follows 5 leaves 5 in place. Null web leaves Port at 0, and null to
             // keeps the list's null flag set. A null array element still adds one ModbusServer,
             // whose Sensors list stays null.
             EXPECT_EQ(c.ReadIntervalSec, 5);
             EXPECT_EQ(c.Web.Port, 0);
             EXPECT_TRUE(c.Email.To.null);
             ASSERT_EQ(c.ModbusServers.size(), 1u);
             EXPECT_TRUE(c.ModbusServers[0].Sensors.null);
         }},
        {"absent list stays null, empty list is present", gateway(R"({"ip":"h","sensors":[]})"),
         [](const Config& c) {
             // The null flag separates an absent list from an empty one. Here "sensors":[] clears
             // it, while the missing email keeps To.null set.
             EXPECT_FALSE(c.ModbusServers[0].Sensors.null);
             EXPECT_TRUE(c.Email.To.null);
         }},
        {"negative integers within range", R"({"read_interval_sec":-3,"web":{"port":-1},"modbus_servers":[]})",
         [](const Config& c) {
             // Negative integers pass for members such as a port, so no sign check happens while
             // decoding.
             EXPECT_EQ(c.ReadIntervalSec, -3);
             EXPECT_EQ(c.Web.Port, -1);
         }},
        {"integer literal for a float member", gateway(R"({"scale_temp":1,"scale_humi":-2})"),
         [](const Config& c) { EXPECT_EQ(c.ModbusServers[0].ScaleHumi, -2.0); }},
        {"text after the first value is not read", R"({"read_interval_sec":2} {"read_interval_sec":9} trailing junk)",
         [](const Config& c) { EXPECT_EQ(c.ReadIntervalSec, 2); }},
        {"native int range", sensor::format(R"({"read_interval_sec":%d})", LONG_MAX),
         [](const Config& c) { EXPECT_EQ(c.ReadIntervalSec, LONG_MAX); }},
    };
    // Each case must decode without error first, so a failure shows the decoder's message before
    // any check runs.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeConfig(c.doc);
        ASSERT_TRUE(r.ok()) << r.error().message;
        c.check(r.value());
    }
}

// Each rejected case compares the full message, path and wanted type included.
TEST(ConfigDecode, RejectedDocuments) {
    // The whole message: the path joins keys with "." and indexes in brackets, and is
    // left out, with its colon, for the document's own value. Integers are named by
    // their native width.
    const std::string nativeInt = "int" + std::to_string(sizeof(long) * 8);
    // The Modbus_Servers/Slave_ID case shows that the path is reported in lower case, whatever
    // letter case the document used. Ports 1.0 and 1e2 show that only plain integer literals fill
    // an integer member, even when their value is whole.
    struct Case {
        std::string doc, error;
    } cases[] = {
        {"", "EOF"},
        {"  \n\t ", "EOF"},
        {R"({"modbus_servers":[{"ip":"h")", "unexpected EOF"},
        {gateway(R"({"sensors":[{"slave_id":256}]})"),
         "json: modbus_servers[0].sensors[0].slave_id: cannot unmarshal number 256 into uint8"},
        {gateway(R"({"sensors":[{"slave_id":-1}]})"),
         "json: modbus_servers[0].sensors[0].slave_id: cannot unmarshal number -1 into uint8"},
        {R"({"Modbus_Servers":[{"Sensors":[{"Slave_ID":300}]}]})",
         "json: modbus_servers[0].sensors[0].slave_id: cannot unmarshal number 300 into uint8"},
        {gateway(R"({"temp_register":65536})"),
         "json: modbus_servers[0].temp_register: cannot unmarshal number 65536 into uint16"},
        {gateway(R"({"humi_register":-1})"),
         "json: modbus_servers[0].humi_register: cannot unmarshal number -1 into uint16"},
        {gateway(R"({"port":1.5})"), "json: modbus_servers[0].port: cannot unmarshal number 1.5 into " + nativeInt},
        {gateway(R"({"port":1.0})"), "json: modbus_servers[0].port: cannot unmarshal number 1.0 into " + nativeInt},
        {gateway(R"({"port":1e2})"), "json: modbus_servers[0].port: cannot unmarshal number 1e2 into " + nativeInt},
        {gateway(R"({"port":"502"})"), "json: modbus_servers[0].port: cannot unmarshal string into " + nativeInt},
        {gateway(R"({"ip":5})"), "json: modbus_servers[0].ip: cannot unmarshal number into string"},
        {gateway(R"({"scale_temp":"0.1"})"),
         "json: modbus_servers[0].scale_temp: cannot unmarshal string into float64"},
        {R"({"modbus_servers":[{},{"sensors":[{},{},"x"]}]})",
         "json: modbus_servers[1].sensors[2]: cannot unmarshal string into SensorConfig"},
        {R"({"modbus_servers":{}})", "json: modbus_servers: cannot unmarshal object into list"},
        {R"({"email":{"to":"a@x"}})", "json: email.to: cannot unmarshal string into list"},
        {R"({"email":{"to":[1]}})", "json: email.to[0]: cannot unmarshal number into string"},
        {R"({"auth":[]})", "json: auth: cannot unmarshal array into auth"},
        {R"({"hourly_retention_days":"x"})", "json: hourly_retention_days: cannot unmarshal string into " + nativeInt},
        {R"(["not an object"])", "json: cannot unmarshal array into Config"},
        {"{\"read_interval_sec\":99999999999999999999}",
         "json: read_interval_sec: cannot unmarshal number 99999999999999999999 into " + nativeInt},
        {"{\"modbus_servers\":[1,]}",
         "syntax error at line 1, column 22: unexpected ']'; expected '[', '{', or a literal"},
    };
    // A rejected document must not also yield a value, and its message must match exactly.
    for (auto& c : cases) {
        auto r = decodeConfig(c.doc);
        ASSERT_FALSE(r.ok()) << c.doc;
        EXPECT_EQ(r.error().message, c.error) << c.doc;
    }
}

// 100000 open brackets, then as many closing ones. Decoding must return a failure; a crash would
// end the whole test process instead.
TEST(ConfigDecode, DeepNestingIsRefusedNotCrashing) {
    std::string doc = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(decodeConfig(doc).ok());
}

TEST(ConfigDecode, IntegersHaveTheNativeWidth) {
    // 64 bits on x86-64, 32 bits on ARMv7: one past the largest native int is refused.
    std::string past = std::to_string(static_cast<unsigned long long>(LONG_MAX) + 1);
    // LONG_MAX + 1 is computed in unsigned long long so the sum cannot overflow. On a 64-bit long
    // it is 9223372036854775808, one past the range.
    EXPECT_FALSE(decodeConfig(sensor::format(R"({"web":{"port":%s}})", past)).ok());
    // LONG_MIN itself is accepted, so the lower bound is inclusive.
    EXPECT_TRUE(decodeConfig(sensor::format(R"({"web":{"port":%d}})", LONG_MIN)).ok());
    // 2147483648 is one past the largest 32-bit int. It decodes only when long is 8 bytes, so the
    // expected result follows the platform.
    EXPECT_EQ(decodeConfig("{\"web\":{\"port\":2147483648}}").ok(), sizeof(long) == 8);
}
