// Composition of the alarm mails: texts, Date header, encoded-words, quoted-printable
// body and addresses, checked against golden texts and read back by Python's email
// package.

#include "support/mail_decode.h"

#include "notify/mail.h"
#include "notify/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

using namespace sensor;

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// timegm reads the fields as UTC whatever TZ holds, unlike mktime in the fixture.
WallTime utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return system_clock::from_time_t(timegm(&tm));
}

// Runs the body with TZ set to zone and restores the previous zone afterwards.
class ZoneTest : public ::testing::Test {
protected:
    // tzset makes the C library's local-time conversions pick up the new TZ.
    void useZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores the zone captured in saved, or unsets TZ if the test started without one.
    void TearDown() override {
        if (saved) setenv("TZ", saved->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // Initialized when the fixture is constructed, before any useZone call changes TZ.
    std::optional<std::string> saved = getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

// Always returns at least one piece: an empty text gives one empty piece, and a trailing separator
// gives an empty last piece.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + sep.size())
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

class DateHeader : public ZoneTest {};

TEST_F(DateHeader, EnglishNamesAndNumericZone) {
    struct Case {
        const char* zone;
        WallTime at;
        const char* text;
    };
    // New York is -0500 in March and -0400 in July; Kolkata and St John's have half-hour offsets;
    // 23:59:59.999 stays 23:59:59, so fractions are cut rather than rounded.
    const Case cases[] = {
        {"Asia/Shanghai", utc(2025, 3, 7, 0, 5, 9), "Fri, 07 Mar 2025 08:05:09 +0800"},
        {"America/New_York", utc(2025, 3, 7, 0, 5, 9), "Thu, 06 Mar 2025 19:05:09 -0500"},
        {"America/New_York", utc(2025, 7, 1, 12, 0, 0), "Tue, 01 Jul 2025 08:00:00 -0400"},
        {"Asia/Kolkata", utc(2025, 3, 7, 0, 5, 9), "Fri, 07 Mar 2025 05:35:09 +0530"},
        {"Asia/Shanghai", utc(2023, 12, 31, 12, 0, 0), "Sun, 31 Dec 2023 20:00:00 +0800"},
        {"UTC", utc(2024, 2, 29, 23, 59, 59) + 999ms, "Thu, 29 Feb 2024 23:59:59 +0000"},
        {"America/St_Johns", utc(2025, 1, 6, 3, 30, 0), "Mon, 06 Jan 2025 00:00:00 -0330"},
    };
    for (auto& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(dateHeader(c.at), c.text) << c.zone;
    }
}

TEST(EncodeHeaderText, AsciiStaysAsItIs) {
    // Plain ASCII passes through unchanged and the empty string stays empty.
    EXPECT_EQ(encodeHeaderText("Alarm - 10.0.0.5:1 (temperature_high)"), "Alarm - 10.0.0.5:1 (temperature_high)");
    EXPECT_EQ(encodeHeaderText(""), "");
}

TEST(EncodeHeaderText, QEncodesEverythingButPhraseSafeCharacters) {
    // A space becomes "_", while "_", "=" and "?" are escaped as =5F, =3D and =3F; ASCII letters
    // stay as they are.
    EXPECT_EQ(encodeHeaderText("温度 a_b=c?d"), "=?UTF-8?Q?=E6=B8=A9=E5=BA=A6_a=5Fb=3Dc=3Fd?=");
}

TEST(EncodeHeaderText, SplitsIntoWordsOfAtMost75OnCharacterBoundaries) {
    // Nine characters per Chinese character: seven fit into the 63 left by "=?UTF-8?Q?" and "?=".
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "温";
    // Encoded words are folded with CRLF and a space. Twenty characters split 7, 7 and 6, so the
    // last word is 12 framing characters plus 54.
    auto words = split(encodeHeaderText(twenty), "\r\n ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].size(), 75u);
    EXPECT_EQ(words[1].size(), 75u);
    EXPECT_EQ(words[2].size(), 12 + 6 * 9u);
    for (auto& w : words) EXPECT_EQ(w.substr(0, 10), "=?UTF-8?Q?");

    // An ASCII character between them shifts the boundary without cutting a character.
    auto mixed = split(encodeHeaderText("a" + twenty), "\r\n ");
    ASSERT_EQ(mixed.size(), 3u);
    // With a leading "a" the first word holds 1 + 6 × 9 = 55 characters of payload; a seventh
    // Chinese character would need 64 of the 63, so it moves to the next word. The expected
    // payload is the first word of encoding the first six characters, which take 18 UTF-8 bytes.
    EXPECT_EQ(mixed[0], "=?UTF-8?Q?a" + split(encodeHeaderText(twenty.substr(0, 6 * 3)), "\r\n ")[0].substr(10));
}

TEST(QuotedPrintable, EncodesLineBreaksEqualsSignsAndNonAscii) {
    // A newline becomes CRLF, "=" becomes =3D and each non-ASCII byte its =XX escape.
    EXPECT_EQ(quotedPrintable("\n传感器: a=b\n"), "\r\n=E4=BC=A0=E6=84=9F=E5=99=A8: a=3Db\r\n");
    // A space or tab right before a line break or at the end is escaped; a lone CR is escaped as
    // =0D rather than taken as a line break.
    EXPECT_EQ(quotedPrintable("end \nand\t\nx\ry"), "end=20\r\nand=09\r\nx=0Dy");
    EXPECT_EQ(quotedPrintable("tail "), "tail=20");
}

TEST(QuotedPrintable, SoftBreaksKeepLinesAt76) {
    EXPECT_EQ(quotedPrintable(std::string(76, 'x')), std::string(76, 'x'));
    // 77 characters split into 75 plus the soft-break "=", which fills 76 columns, and the
    // remaining "xx".
    EXPECT_EQ(quotedPrintable(std::string(77, 'x')), std::string(75, 'x') + "=\r\n" + "xx");
    // Escapes are never cut: 8 characters of 9 escapes fill 72 columns, the 9th goes on.
    std::string chinese;
    for (int i = 0; i < 30; ++i) chinese += "传";
    for (auto& line : split(quotedPrintable(chinese), "\r\n")) {
        EXPECT_LE(line.size(), 76u);
        // Apart from a soft-break "=", a line's length must be a multiple of 3, so no =XX escape
        // is split across lines.
        std::string content = line.back() == '=' ? line.substr(0, line.size() - 1) : line;
        EXPECT_EQ(content.size() % 3, 0u) << line;
    }
}

TEST(ParseMailAddress, AcceptsAddressesWithOptionalNames) {
    struct Case {
        const char* text;
        const char* name;
        const char* address;
    };
    // Surrounding spaces are trimmed, a quoted display name loses its quotes and backslash
    // escapes, non-ASCII names are kept, and a domain literal or a quoted local part is returned
    // as written.
    const Case cases[] = {
        {"ops@example.com", "", "ops@example.com"},
        {"  ops@example.com ", "", "ops@example.com"},
        {"Alarm Desk <ops@example.com>", "Alarm Desk", "ops@example.com"},
        {"<ops@example.com>", "", "ops@example.com"},
        {"\"Ops, Night \\\"Shift\\\"\" <ops@example.com>", "Ops, Night \"Shift\"", "ops@example.com"},
        {"值班室 <duty+alarm@mail.example.cn>", "值班室", "duty+alarm@mail.example.cn"},
        {"first.last@[192.0.2.1]", "", "first.last@[192.0.2.1]"},
        {"\"odd local\"@example.com", "", "\"odd local\"@example.com"},
    };
    for (auto& c : cases) {
        auto r = parseMailAddress(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
        EXPECT_EQ(r->name, c.name) << c.text;
        EXPECT_EQ(r->address, c.address) << c.text;
    }
}

TEST(ParseMailAddress, RejectsWhatIsNotAMailAddress) {
    // Rejected as well: an embedded CRLF followed by another header, a list of two addresses, and
    // a name containing its own angle-bracket group.
    const char* const cases[] = {
        "", "   ", "ops", "ops@", "@example.com", "ops@@example.com", "two words@example.com", ".ops@example.com",
        "ops..x@example.com", "ops@example..com", "<ops@example.com", "Name <>", "Name ops@example.com>",
        "ops@example.com\r\nBcc: all@example.com", "a@b.c, d@e.f", "Bad <Name> <ops@example.com>",
    };
    for (auto* text : cases) EXPECT_FALSE(parseMailAddress(text).ok()) << text;
}

TEST(MailTexts, SubjectsAndBodiesAsTheyAreSent) {
    EXPECT_EQ(alarmSubject("10.0.0.5:1", AlarmType::TemperatureHigh), "[温湿度报警] 10.0.0.5:1 - temperature_high");
    // Limit and value are printed with two decimals; the body starts and ends with a newline.
    EXPECT_EQ(alarmBody("10.0.0.5:1", AlarmType::HumidityLow, 30, 25.5, "2025-03-07 08:05:09", "5m0s"),
              "\n传感器: 10.0.0.5:1\n报警类型: humidity_low\n阈值: 30.00\n当前值: 25.50\n"
              "开始时间: 2025-03-07 08:05:09\n持续时间: 5m0s\n");
    EXPECT_EQ(offlineSubject("serial:/dev/ttyS1:3", "冷库"), "[连接中断] serial:/dev/ttyS1:3 - 冷库");
    EXPECT_EQ(offlineBody("serial:/dev/ttyS1:3", "冷库", "2025-03-07 08:05:09", "26h3m9s", 5),
              "\n传感器: 冷库 (serial:/dev/ttyS1:3)\n状态: 连接中断\n开始时间: 2025-03-07 08:05:09\n"
              "已持续: 26h3m9s\n超时阈值: 5 分钟\n");
}

// The mail of each kind of event: an alarm's own mail, any other event's title and
// lines as the robots show them.
TEST(MailTexts, EveryEventHasItsMail) {
    NotifyEvent alarm;
    alarm.sensorKey = "10.0.0.5:3";
    alarm.sensorName = "冷库一号";
    alarm.gateway = "一号网关";
    alarm.alarmType = AlarmType::TemperatureHigh;
    alarm.limit = 8;
    alarm.value = 9.25;
    alarm.start = parseTimestamp("2025-03-07 08:05:09").value();
    // 3723 seconds is 3600 + 120 + 3 and is printed as 1h2m3s.
    alarm.duration = 3723;
    // Copies of the alarm event differ only in what each case needs: the offline one in type and
    // limit, the latter shown as minutes.
    NotifyEvent offline = alarm;
    offline.alarmType = AlarmType::Offline;
    offline.limit = 10;
    NotifyEvent end = alarm;
    // The end event's mail shows name, gateway and both times, in a layout unlike the alarm mail.
    end.kind = EventKind::End;
    end.end = parseTimestamp("2025-03-07 09:07:12").value();
    // A downtime event sets only start, end and duration.
    NotifyEvent downtime;
    downtime.kind = EventKind::Downtime;
    downtime.start = alarm.start;
    downtime.end = end.end;
    downtime.duration = 3723;
    const struct {
        NotifyEvent event;
        // failedFormat is the text kept with each mail, with a %v placeholder for the failure.
        std::string subject, body, failedFormat;
    } cases[] = {
        {alarm, "[温湿度报警] 10.0.0.5:3 - temperature_high",
         "\n传感器: 10.0.0.5:3\n报警类型: temperature_high\n阈值: 8.00\n当前值: 9.25\n开始时间: 2025-03-07 08:05:09\n"
         "持续时间: 1h2m3s\n",
         "邮件发送失败: %v"},
        {offline, "[连接中断] 10.0.0.5:3 - 冷库一号",
         "\n传感器: 冷库一号 (10.0.0.5:3)\n状态: 连接中断\n开始时间: 2025-03-07 08:05:09\n已持续: 1h2m3s\n"
         "超时阈值: 10 分钟\n",
         "离线邮件发送失败: %v"},
        {end, "✅ 恢复正常：冷库一号 温度过高",
         "\n传感器: 冷库一号 (10.0.0.5:3)\n网关: 一号网关\n报警类型: 温度过高\n阈值: 8.00\n当前值: 9.25\n"
         "开始时间: 2025-03-07 08:05:09\n结束时间: 2025-03-07 09:07:12\n持续时间: 1h2m3s\n",
         "通知邮件发送失败: %v"},
        {downtime, "⚠️ 监控中断", "\n监控中断: 2025-03-07 08:05:09 至 2025-03-07 09:07:12\n持续时间: 1h2m3s\n",
         "通知邮件发送失败: %v"},
    };
    for (const auto& c : cases) {
        const Mail mail = eventMail(c.event);
        EXPECT_EQ(mail.subject, c.subject);
        EXPECT_EQ(mail.body, c.body) << c.subject;
        EXPECT_EQ(mail.failedFormat, c.failedFormat) << c.subject;
    }
}

class ComposeMessage : public ZoneTest {
protected:
    MailMessage message() {
        // The recipient list repeats one address; the composed To header keeps both copies, and
        // the name containing a comma gets quoted.
        return MailMessage{
            MailAddress{"温湿度监控", "monitor@example.com"},
            {MailAddress{"", "ops@example.com"}, MailAddress{"Ops, Night", "night@example.com"},
             MailAddress{"", "ops@example.com"}},
            alarmSubject("10.0.0.5:1", AlarmType::TemperatureHigh),
            alarmBody("10.0.0.5:1", AlarmType::TemperatureHigh, 30, 31.25, "2025-03-07 08:00:00", "1m0s"),
            utc(2025, 3, 7, 0, 5, 9),
        };
    }
    TempDir dir;
};

TEST_F(ComposeMessage, GoldenText) {
    useZone("Asia/Shanghai");
    // Headers end in CRLF; inside an encoded word "." and ":" are escaped as =2E and =3A, and the
    // subject is folded into two words. The blank line is followed by the body's own leading
    // newline as CRLF.
    EXPECT_EQ(composeMessage(message()),
              "Mime-Version: 1.0\r\n"
              "Date: Fri, 07 Mar 2025 08:05:09 +0800\r\n"
              "From: =?UTF-8?Q?=E6=B8=A9=E6=B9=BF=E5=BA=A6=E7=9B=91=E6=8E=A7?= <monitor@example.com>\r\n"
              "To: ops@example.com, \"Ops, Night\" <night@example.com>, ops@example.com\r\n"
              "Subject: =?UTF-8?Q?=5B=E6=B8=A9=E6=B9=BF=E5=BA=A6=E6=8A=A5=E8=AD=A6=5D_10=2E0=2E0?=\r\n"
              " =?UTF-8?Q?=2E5=3A1_-_temperature=5Fhigh?=\r\n"
              "Content-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "\r\n"
              "=E4=BC=A0=E6=84=9F=E5=99=A8: 10.0.0.5:1\r\n"
              "=E6=8A=A5=E8=AD=A6=E7=B1=BB=E5=9E=8B: temperature_high\r\n"
              "=E9=98=88=E5=80=BC: 30.00\r\n"
              "=E5=BD=93=E5=89=8D=E5=80=BC: 31.25\r\n"
              "=E5=BC=80=E5=A7=8B=E6=97=B6=E9=97=B4: 2025-03-07 08:00:00\r\n"
              "=E6=8C=81=E7=BB=AD=E6=97=B6=E9=97=B4: 1m0s\r\n");
}

TEST_F(ComposeMessage, AnIndependentParserReadsItBack) {
    useZone("Asia/Shanghai");
    MailMessage m = message();
    // A long Chinese subject forces several encoded words, and the body's 120 "=" signs become 360
    // escaped characters that need soft breaks.
    m.subject = offlineSubject("serial:/dev/ttyUSB0:12", "一号冷库北侧温湿度传感器（备用）");
    m.body = offlineBody("serial:/dev/ttyUSB0:12", "一号冷库北侧温湿度传感器（备用）", "2025-03-07 08:00:00",
                         "26h3m9s", 30) +
             std::string(120, '=') + "\n";
    // Adds 12 recipients to the 3 from message(), so 15 in all, and the last one is the one
    // numbered 11.
    for (int i = 0; i < 12; ++i) m.to.push_back(MailAddress{"值班 " + std::to_string(i), "duty@example.com"});
    auto mail = decodeMail(dir, composeMessage(m));
    ASSERT_TRUE(mail.is_object());
    EXPECT_EQ(mail["mime_version"], "1.0");
    // The decoder reports the Date header as an ISO time with its +08:00 offset.
    EXPECT_EQ(mail["date"], "2025-03-07T08:05:09+08:00");
    EXPECT_EQ(mail["from"], nlohmann::json::parse(R"([["温湿度监控", "monitor@example.com"]])"));
    ASSERT_EQ(mail["to"].size(), 15u);
    EXPECT_EQ(mail["to"][1], nlohmann::json::parse(R"(["Ops, Night", "night@example.com"])"));
    EXPECT_EQ(mail["to"][14], nlohmann::json::parse(R"(["值班 11", "duty@example.com"])"));
    EXPECT_EQ(mail["subject"], m.subject);
    EXPECT_EQ(mail["body"], m.body);
    EXPECT_EQ(mail["multipart"], false);
    EXPECT_EQ(mail["content_type"], "text/plain");
    EXPECT_EQ(mail["charset"], "utf-8");
    EXPECT_EQ(mail["transfer_encoding"], "quoted-printable");
    EXPECT_EQ(mail["defects"], nlohmann::json::array());
    // The decoder measures the composed text itself: encoded words of at most 75, body lines of at
    // most 76, and no LF without a CR.
    EXPECT_LE(mail["longest_word"], 75);
    EXPECT_EQ(mail["words_whole"], true);
    EXPECT_LE(mail["longest_body_line"], 76);
    EXPECT_EQ(mail["bare_newlines"], false);
}

}  // namespace
