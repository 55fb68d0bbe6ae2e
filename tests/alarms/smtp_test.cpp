// The alarm mails sent to a real SMTP server (aiosmtpd) on loopback: plain,
// STARTTLS, implicit TLS, logins, refusals, and servers that fail to answer.

#include "alarm_fixture.h"
#include "support/mail_decode.h"
#include "support/smtp_server.h"

#include "alarms/alarms.h"
#include "notify/mail.h"
#include "notify/message.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <mutex>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using namespace sensor;

namespace {

using namespace std::chrono_literals;

// Sensor key used for every mail in this file, as the sensor and subject line of the threshold and
// offline mails.
const std::string key = "10.0.0.5:1";

// Test data only, never a real account.
const char* const testPassword = "s3cret";

// Each test starts its own local SMTP server through start(), which points the mail configuration
// at it. The send helpers then drive the real mail functions against that server. The server's
// recorded events, such as "ehlo", "auth", "rcpt", "data" and "quit", show what went over the
// wire, and the fixture's log shows what the sender reported.
class MailTest : public AlarmFixture {
protected:
    void SetUp() override {
        AlarmFixture::SetUp();
        certificate = makeCertificate(dir, {"127.0.0.1", "127.0.0.2"});
        setMailOptions(MailOptions{.caFile = certificate.certFile});
        config.Email.SMTPHost = "127.0.0.1";
        config.Email.From = "温湿度监控 <monitor@example.com>";
        config.Email.To.push_back("ops@example.com");
        config.Email.To.push_back("Night Shift <night@example.com>");
    }
    // Any TLS mode other than "none" gets the fixture certificate unless the test passes its own.
    // The configured port is overwritten on each call, so in a loop the latest server is always
    // the one mailed. The previous server is destroyed when its unique_ptr is replaced.
    std::unique_ptr<SmtpServer> start(SmtpServerOptions o) {
        if (o.tls != "none" && !o.certificate) o.certificate = &certificate;
        auto server = std::make_unique<SmtpServer>(dir, o);
        config.Email.SMTPPort = server->port;
        return server;
    }

    // Setting a username turns login on. NoUsernameSendsWithoutLogin shows that with no username
    // the sender never authenticates, even when the server offers mechanisms.
    void login(const std::string& user = "alarm") {
        config.Email.Username = user;
        config.Email.Password = testPassword;
    }

    // Whether the server accepted the mail; what the send returned is kept for failure().
    bool accepted(Status sent) {
        // An empty Status means success and a filled one carries the error. Keeping it lets
        // failure() compare the logged line with outcome->message.
        outcome = std::move(sent);
        return !outcome;
    }

    // A threshold alarm mail for an excursion that began a minute ago.
    bool sendThresholdMail() {
        // The fake clock stands 60 s after the base time. The mail therefore reports a duration of
        // 1m0s, and with threshold 30 and value 31.5 it shows "30.00" and "31.50".
        setTime(60);
        return accepted(sendAlarmEmail(key, AlarmType::TemperatureHigh, 30, 31.5, base));
    }

    // The single log line of a send, which must be a failure: the line tells the
    // error that the send returned.
    std::string failure() {
        // Taking the log also drains it, so loops can call failure() once per case without earlier
        // lines leaking into the next one. The early return avoids indexing an empty vector after
        // the size expectation has already failed.
        auto lines = takeLog();
        EXPECT_EQ(lines.size(), 1u);
        if (lines.empty()) return "";
        EXPECT_EQ(lines[0], "邮件发送失败: " + (outcome ? outcome->message : "(the send succeeded)"));
        return lines[0];
    }

    Certificate certificate;
    Status outcome;
};

// start({}) gives a plain server with no TLS and no auth, as the data event's tls and
// authenticated fields confirm.
TEST_F(MailTest, PlainDeliveryArrivesIntact) {
    auto server = start({});
    EXPECT_TRUE(sendThresholdMail());
    EXPECT_EQ(takeLog(), std::vector<std::string>{"报警邮件已发送至 [ops@example.com Night Shift <night@example.com>]"});

    auto ehlo = server->events("ehlo");
    ASSERT_EQ(ehlo.size(), 1u);
    EXPECT_EQ(ehlo[0]["hostname"], "localhost");
    auto data = server->events("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["mail_from"], "monitor@example.com");
    // The envelope carries bare addresses only. The display name "Night Shift" appears only in the
    // To header, checked below.
    EXPECT_EQ(data[0]["rcpt_tos"], nlohmann::json::parse(R"(["ops@example.com", "night@example.com"])"));
    EXPECT_EQ(data[0]["tls"], false);
    EXPECT_EQ(data[0]["authenticated"], false);

    auto mail = decodeMail(dir, data[0]["content"]);
    EXPECT_EQ(mail["subject"], "[温湿度报警] 10.0.0.5:1 - temperature_high");
    EXPECT_EQ(mail["body"], "\n传感器: 10.0.0.5:1\n报警类型: temperature_high\n阈值: 30.00\n当前值: 31.50\n"
                            "开始时间: 2025-03-07 08:00:00\n持续时间: 1m0s\n");
    EXPECT_EQ(mail["from"], nlohmann::json::parse(R"([["温湿度监控", "monitor@example.com"]])"));
    EXPECT_EQ(mail["to"], nlohmann::json::parse(R"([["", "ops@example.com"], ["Night Shift", "night@example.com"]])"));
    EXPECT_EQ(mail["defects"], nlohmann::json::array());
}

TEST_F(MailTest, OfflineMailArrivesWithItsOwnTexts) {
    auto server = start({});
    // 26*3600 + 3*60 + 9 = 93789 s after the base. That time is formatted as "26h3m9s" in the
    // body's elapsed line.
    setTime(26 * 3600 + 3 * 60 + 9);
    EXPECT_TRUE(accepted(sendOfflineAlarmEmail(key, "机房", base, 5)));
    EXPECT_EQ(takeLog(), std::vector<std::string>{"离线告警邮件已发送至 [ops@example.com Night Shift <night@example.com>]"});
    auto data = server->events("data");
    ASSERT_EQ(data.size(), 1u);
    auto mail = decodeMail(dir, data[0]["content"]);
    EXPECT_EQ(mail["subject"], "[连接中断] 10.0.0.5:1 - 机房");
    EXPECT_EQ(mail["body"], "\n传感器: 机房 (10.0.0.5:1)\n状态: 连接中断\n开始时间: 2025-03-07 08:00:00\n"
                            "已持续: 26h3m9s\n超时阈值: 5 分钟\n");
}

TEST_F(MailTest, OfflineMailFailureHasItsOwnLine) {
    // freePort() gives a port with nothing listening, so the offline mail fails at connect and
    // logs its own failure prefix.
    config.Email.SMTPPort = freePort();
    EXPECT_FALSE(accepted(sendOfflineAlarmEmail(key, "机房", base, 5)));
    auto lines = takeLog();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(lines[0], "离线邮件发送失败: " + outcome->message);
}

TEST_F(MailTest, NoHostSkipsTheMail) {
    auto server = start({});
    // An empty host skips both kinds of mail before any connection is made. Both sends return a
    // non-empty Status, so accepted() is false, and the server records no event at all.
    config.Email.SMTPHost = "";
    EXPECT_FALSE(sendThresholdMail());
    EXPECT_FALSE(accepted(sendOfflineAlarmEmail(key, "机房", base, 5)));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"邮件配置为空，跳过发送", "邮件配置为空，跳过发送"}));
    EXPECT_TRUE(server->events().empty());
}

TEST_F(MailTest, StartTlsUpgradesBeforeTheMail) {
    auto server = start({.tls = "starttls"});
    EXPECT_TRUE(sendThresholdMail());
    auto ehlo = server->events("ehlo");
    // Two EHLOs are expected: one in the clear before STARTTLS and one again after the upgrade, as
    // SMTP requires.
    ASSERT_EQ(ehlo.size(), 2u);
    EXPECT_EQ(ehlo[0]["tls"], false);
    EXPECT_EQ(ehlo[1]["tls"], true);
    auto data = server->events("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["tls"], true);
}

TEST_F(MailTest, StartTlsWithAnUntrustedCertificateFails) {
    auto server = start({.tls = "starttls"});
    // An empty MailOptions drops the test CA, so the handshake must fail verification before MAIL
    // is sent.
    setMailOptions(MailOptions{});  // the system's roots do not know the test certificate
    EXPECT_FALSE(sendThresholdMail());
    EXPECT_NE(failure().find("certificate"), std::string::npos);
    EXPECT_TRUE(server->events("mail").empty());
}

TEST_F(MailTest, StartTlsForAnotherNameFails) {
    Certificate other = makeCertificate(dir, {"127.0.0.9"});
    auto server = start({.tls = "starttls", .certificate = &other});
    setMailOptions(MailOptions{.caFile = other.certFile});
    EXPECT_FALSE(sendThresholdMail());
    EXPECT_NE(failure().find("127.0.0.1"), std::string::npos);
    EXPECT_TRUE(server->events("mail").empty());
}

TEST_F(MailTest, RefusedStartTlsFailsInsteadOfGoingOnInTheClear) {
    // The server offers STARTTLS and then refuses it. The send must stop with the server's 454
    // reply, and neither AUTH nor MAIL may follow over the plain connection.
    auto server = start({.tls = "starttls", .auth = "PLAIN", .refuseStartTls = true});
    login();
    EXPECT_FALSE(sendThresholdMail());
    EXPECT_EQ(failure(), "邮件发送失败: STARTTLS refused: 454 4.7.0 TLS not available due to temporary reason");
    EXPECT_EQ(server->events("starttls-refused").size(), 1u);
    EXPECT_TRUE(server->events("auth").empty());
    EXPECT_TRUE(server->events("mail").empty());
}

// Implicit TLS belongs to port 465 alone, which needs the right to bind it. A loopback
// address of its own keeps the test clear of anything else on port 465.
TEST_F(MailTest, Port465StartsWithTls) {
    std::mt19937 random(std::random_device{}());
    std::string ip = "127." + std::to_string(random() % 250 + 2) + "." + std::to_string(random() % 256) + "." +
                     std::to_string(random() % 250 + 2);
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(465);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    bool bindable = bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(probe);
    if (!bindable) GTEST_SKIP() << "cannot bind " << ip << ":465 here";

    Certificate cert = makeCertificate(dir, {ip});
    setMailOptions(MailOptions{.caFile = cert.certFile});
    // In implicit mode the TLS session starts at connect. So only one EHLO is expected, already
    // marked tls, and with PLAIN and LOGIN offered PLAIN is chosen.
    auto server = start({.host = ip, .port = 465, .tls = "implicit", .certificate = &cert, .auth = "PLAIN LOGIN"});
    config.Email.SMTPHost = ip;
    login();
    EXPECT_TRUE(sendThresholdMail());
    auto ehlo = server->events("ehlo");
    ASSERT_EQ(ehlo.size(), 1u);
    EXPECT_EQ(ehlo[0]["tls"], true);
    auto auth = server->events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["mechanism"], "PLAIN");
    EXPECT_EQ(server->events("data").size(), 1u);
}

TEST_F(MailTest, OtherPortsStayInTheClearWithoutStartTls) {
    // A non-465 port with no STARTTLS offered is sent in the clear. No login is configured here,
    // so no password is at stake.
    auto server = start({.auth = "PLAIN"});
    EXPECT_TRUE(sendThresholdMail());
    auto data = server->events("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["tls"], false);
}

// The second column is the expected choice for each offer. The choice follows a fixed preference,
// not the server's listing order: "LOGIN PLAIN" still yields PLAIN.
TEST_F(MailTest, LoginPrefersCramMd5ThenPlainThenLogin) {
    const std::pair<const char*, const char*> cases[] = {
        {"PLAIN LOGIN CRAM-MD5", "CRAM-MD5"},
        {"LOGIN PLAIN", "PLAIN"},
        {"PLAIN", "PLAIN"},
        {"LOGIN", "LOGIN"},
        {"CRAM-MD5", "CRAM-MD5"},
    };
    login();
    for (auto& [offered, used] : cases) {
        // STARTTLS is used here so the clear-text password rule in the next test never blocks
        // PLAIN or LOGIN.
        auto server = start({.tls = "starttls", .auth = offered});
        EXPECT_TRUE(sendThresholdMail()) << offered;
        // The success log line of each round is discarded so that later rounds and failure() see
        // only their own lines.
        takeLog();
        auto auth = server->events("auth");
        ASSERT_EQ(auth.size(), 1u) << offered;
        EXPECT_EQ(auth[0]["mechanism"], used) << offered;
        EXPECT_EQ(auth[0]["login"], "alarm");
        EXPECT_EQ(auth[0]["success"], true);
        EXPECT_EQ(auth[0]["tls"], true);
        auto data = server->events("data");
        ASSERT_EQ(data.size(), 1u) << offered;
        EXPECT_EQ(data[0]["authenticated"], true);
    }
}

TEST_F(MailTest, RefusedLoginFailsWithTheServersReply) {
    auto server = start({.tls = "starttls", .auth = "PLAIN"});
    // Only the username differs from the accepted login, so the server's 535 reply must reach the
    // logged error unchanged.
    login("intruder");
    EXPECT_FALSE(sendThresholdMail());
    EXPECT_NE(failure().find("535 5.7.8 Authentication credentials invalid"), std::string::npos);
    EXPECT_TRUE(server->events("mail").empty());
}

TEST_F(MailTest, NoUsernameSendsWithoutLogin) {
    auto server = start({.tls = "starttls", .auth = "PLAIN LOGIN"});
    EXPECT_TRUE(sendThresholdMail());
    EXPECT_TRUE(server->events("auth").empty());
    EXPECT_EQ(server->events("data").size(), 1u);
}

// Without TLS a password may go only to the machine itself; CRAM-MD5 never sends it.
TEST_F(MailTest, PasswordTravelsInTheClearOnlyToTheLocalMachine) {
    struct Case {
        const char* host;  // as configured
        const char* bind;  // where the server listens
        const char* offered;
        const char* used;  // mechanism used ("" for none), or nullptr when the send must fail unsent
    };
    const Case cases[] = {
        {"127.0.0.2", "127.0.0.2", "PLAIN LOGIN", nullptr},
        {"127.0.0.2", "127.0.0.2", "LOGIN", nullptr},
        {"127.0.0.2", "127.0.0.2", "CRAM-MD5 PLAIN", "CRAM-MD5"},
        {"127.0.0.1", "127.0.0.1", "PLAIN LOGIN", "PLAIN"},
        {"localhost", "127.0.0.1", "LOGIN", "LOGIN"},
        {"::1", "::1", "PLAIN", "PLAIN"},
        {"127.0.0.2", "127.0.0.2", "", ""},
    };
    login();
    for (auto& c : cases) {
        auto server = start({.host = c.bind, .auth = c.offered});
        config.Email.SMTPHost = c.host;
        bool sent = sendThresholdMail();
        auto lines = takeLog();
        auto auth = server->events("auth");
        if (c.used) {
            EXPECT_TRUE(sent) << c.host << " " << c.offered;
            // used is "" when the send must succeed with no AUTH at all, and a mechanism name when
            // exactly one AUTH with that mechanism is expected.
            ASSERT_EQ(auth.size(), *c.used ? 1u : 0u) << c.host << " " << c.offered;
            if (*c.used) {
                EXPECT_EQ(auth[0]["mechanism"], c.used);
                EXPECT_EQ(auth[0]["tls"], false);
            }
        } else {
            EXPECT_FALSE(sent) << c.host << " " << c.offered;
            EXPECT_EQ(lines, std::vector<std::string>{"邮件发送失败: refusing to send the password unencrypted to 127.0.0.2"});
            EXPECT_TRUE(auth.empty());
            EXPECT_TRUE(server->events("mail").empty());
        }
    }
}

// Two ways a server could lead curl from CRAM-MD5 or past the check to PLAIN in the clear.
TEST_F(MailTest, NoPasswordInTheClearAfterAFailedCramMd5OrOddSeparators) {
    login();
    struct Case {
        SmtpServerOptions server;
        const char* failure;
    } cases[] = {
        {{.host = "127.0.0.2", .auth = "CRAM-MD5 PLAIN", .garbledCram = true}, "邮件发送失败: login refused: "},
        {{.host = "127.0.0.2", .auth = "PLAIN LOGIN", .tabSeparatedAuth = true},
         "邮件发送失败: refusing to send the password unencrypted to 127.0.0.2"},
    };
    for (auto& c : cases) {
        auto server = start(c.server);
        config.Email.SMTPHost = "127.0.0.2";
        EXPECT_FALSE(sendThresholdMail());
        auto lines = takeLog();
        ASSERT_EQ(lines.size(), 1u);
        // rfind(prefix, 0) == 0 tests that the line starts with the prefix. The refused-login
        // reply after the prefix is left open.
        EXPECT_EQ(lines[0].rfind(c.failure, 0), 0u) << lines[0];
        // Any AUTH the server saw must be CRAM-MD5. The loop also passes when no AUTH was seen.
        for (auto& auth : server->events("auth")) EXPECT_EQ(auth["mechanism"], "CRAM-MD5");
        EXPECT_TRUE(server->events("mail").empty());
    }
}

TEST_F(MailTest, ARefusedRecipientStopsTheWholeSend) {
    // The second of three recipients is rejected. RCPT for the third is never sent, DATA never
    // starts, and the session still ends with QUIT.
    auto server = start({.reject = "gone@example.com"});
    config.Email.To = {};
    for (auto* to : {"ops@example.com", "gone@example.com", "night@example.com"}) config.Email.To.push_back(to);
    EXPECT_FALSE(sendThresholdMail());
    EXPECT_NE(failure().find("550 5.1.1 <gone@example.com>: Recipient address rejected"), std::string::npos);
    auto rcpt = server->events("rcpt");
    ASSERT_EQ(rcpt.size(), 2u);
    EXPECT_EQ(rcpt[0]["address"], "ops@example.com");
    EXPECT_EQ(rcpt[1]["address"], "gone@example.com");
    EXPECT_EQ(rcpt[1]["accepted"], false);
    EXPECT_TRUE(server->events("data").empty());
    EXPECT_EQ(server->events("quit").size(), 1u);
}

// The outbox keeps why the server refused the mail: the reply the log line tells.
TEST_F(MailTest, ARefusedMailLeavesTheServersReplyInTheOutbox) {
    auto server = start({.reject = "gone@example.com"});
    config.Email.To.push_back("gone@example.com");
    SensorConfig sensor{.SlaveID = 1, .Name = "机房", .Alarms = {.TempHigh = 30, .AlarmDuration = 0}};
    // The first reading at 0 s opens the alarm and the reading at 60 s is the mail step, as in the
    // notice tests. Mail goes through the outbox here, not through sendAlarmEmail.
    for (double at : {0, 60}) {
        setTime(at);
        checkAlarm(key, 31, 50, sensor);
    }
    auto lines = takeMailLog();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "邮件发送失败: ";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // Everything after the prefix is the sender's reason. The same text must appear as last_error
    // on the email delivery row, which stays waiting after one attempt.
    const std::string reason = lines[0].substr(prefix.size());
    EXPECT_NE(reason.find("(550 5.1.1 <gone@example.com>: Recipient address rejected)"), std::string::npos) << reason;
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT state || ' ' || attempts || ' ' || last_error FROM "
                                               "notify_delivery WHERE channel = 'email'"),
              std::vector<std::string>{"waiting 1 " + reason});
    EXPECT_TRUE(server->events("data").empty());
}

TEST_F(MailTest, DuplicateRecipientsGetOneRcptEach) {
    auto server = start({});
    config.Email.To = {};
    // RCPT is deduplicated on the bare address in first-seen order, so the 4 entries give 2 RCPTs.
    // The log line and the To header still list all 4 as configured.
    for (auto* to : {"ops@example.com", "Ops <ops@example.com>", "night@example.com", "ops@example.com"})
        config.Email.To.push_back(to);
    EXPECT_TRUE(sendThresholdMail());
    EXPECT_EQ(takeLog(), std::vector<std::string>{
                             "报警邮件已发送至 [ops@example.com Ops <ops@example.com> night@example.com ops@example.com]"});
    auto rcpt = server->events("rcpt");
    ASSERT_EQ(rcpt.size(), 2u);
    EXPECT_EQ(rcpt[0]["address"], "ops@example.com");
    EXPECT_EQ(rcpt[1]["address"], "night@example.com");
    auto data = server->events("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(decodeMail(dir, data[0]["content"])["to"].size(), 4u);
}

TEST_F(MailTest, AnInvalidAddressFailsBeforeConnecting) {
    auto server = start({});
    // Each case breaks one address: a comma list in one entry, a text with no address, an empty
    // sender, and a sender without a domain. Each must fail before connecting, so the server has
    // no events at the end.
    const char* const cases[][2] = {
        {"monitor@example.com", "ops@example.com, night@example.com"},
        {"monitor@example.com", "值班室"},
        {"", "ops@example.com"},
        {"monitor", "ops@example.com"},
    };
    for (auto& [from, to] : cases) {
        config.Email.From = from;
        config.Email.To = {};
        config.Email.To.push_back("ops@example.com");
        config.Email.To.push_back(to);
        EXPECT_FALSE(sendThresholdMail()) << from << " / " << to;
        failure();
    }
    config.Email.From = "monitor@example.com";
    config.Email.To = {};
    EXPECT_FALSE(sendThresholdMail());
    // An empty recipient list is a failure of its own with a fixed message, not a silent skip.
    EXPECT_EQ(failure(), "邮件发送失败: no recipients");
    EXPECT_TRUE(server->events().empty());
}

TEST_F(MailTest, NothingListeningFails) {
    config.Email.SMTPPort = freePort();
    EXPECT_FALSE(sendThresholdMail());
    // "onnect" matches both "Connect" and "connect" in the error text.
    EXPECT_NE(failure().find("onnect"), std::string::npos);
    EXPECT_EQ(outcome->kind, ErrorKind::Connection);
}

TEST_F(MailTest, ABadPortOrHostFails) {
    // Port 0 and port 70000 lie outside 1..65535, and the host contains a space and a slash.
    // failure() asserts one logged failure per case and drains the log.
    const std::pair<const char*, long> cases[] = {{"127.0.0.1", 0}, {"127.0.0.1", 70000}, {"bad host/x", 25}};
    for (auto& [host, port] : cases) {
        config.Email.SMTPHost = host;
        config.Email.SMTPPort = port;
        EXPECT_FALSE(sendThresholdMail()) << host << ":" << port;
        failure();
    }
}

// A loopback listener that never accepts: with its queue full, connection attempts hang.
struct DeafListener {
    // Binding port 0 lets the system pick a free port, which getsockname then reads back into
    // addr. With a backlog of 0 and the non-blocking filler connections queued, a later connect
    // can get no answer. With no fillers the connect completes but nothing is ever read or
    // written.
    DeafListener(int queued) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd, 0);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        for (int i = 0; i < queued; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers.push_back(s);
        }
    }
    // Fillers are closed before the listener. Each test's listener lives until the end of its
    // test.
    ~DeafListener() {
        for (int s : fillers) close(s);
        close(fd);
    }
    int port() const { return ntohs(addr.sin_port); }
    int fd;
    sockaddr_in addr{};
    std::vector<int> fillers;
};

TEST_F(MailTest, AConnectionAttemptGivesUpAfterItsLimit) {
    DeafListener full(4);
    config.Email.SMTPPort = full.port();
    // The 60 s exchange bound is far above the 30 s check, so finishing under 30 s shows the 1 s
    // connect limit ended the attempt. The limit is reported in milliseconds.
    setMailOptions(MailOptions{.connectTimeout = 1s, .exchangeTimeout = 60s});
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(sendThresholdMail());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(failure(), "邮件发送失败: no connection within 1000 ms");
    EXPECT_EQ(outcome->kind, ErrorKind::Timeout);
}

// Connected, but no greeting ever comes: the connect limit is over, the exchange bound
// ends it.
TEST_F(MailTest, ASilentServerIsGivenUpWithinTheBound) {
    DeafListener silent(0);
    config.Email.SMTPPort = silent.port();
    // No fillers are queued, so the connect itself succeeds. Only the 3 s exchange bound can end
    // the wait for the greeting.
    setMailOptions(MailOptions{.connectTimeout = 1s, .exchangeTimeout = 3s});
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(sendThresholdMail());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_NE(failure().find("timed out"), std::string::npos);
    EXPECT_EQ(outcome->kind, ErrorKind::Timeout);
}

// A server that goes silent in the middle of the exchange.
TEST_F(MailTest, AStalledExchangeIsGivenUpWithinTheBound) {
    // The server records the DATA event and then stops answering. The 2 s exchange bound ends the
    // send, and the event shows it got that far.
    auto server = start({.stallData = true});
    setMailOptions(MailOptions{.exchangeTimeout = 2s});
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(sendThresholdMail());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_NE(failure().find("timed out"), std::string::npos);
    EXPECT_EQ(server->events("data").size(), 1u);
}

TEST_F(MailTest, MailSentRecordsWhetherTheServerAcceptedTheMail) {
    auto server = start({});
    SensorConfig sensor{.SlaveID = 1,
                        .Name = "机房",
                        .Alarms = {.TempHigh = 30, .AlarmDuration = 0, .OfflineTimeout = 1}};
    const std::string other = "10.0.0.5:2";
    setTime(0);
    // Readings at 0 s and 60 s mail the threshold alarm (mail_sent 1). The two offline checks with
    // no reading and a one-minute timeout mail the offline alarm.
    checkAlarm(key, 31, 50, sensor);
    checkOfflineAlarm(other, std::nullopt, sensor);
    setTime(60);
    checkAlarm(key, 31, 50, sensor);
    checkOfflineAlarm(other, std::nullopt, sensor);
    // The reading of 25 at 70 s ends the first episode. The readings at 80 s and 90 s open a new
    // one whose mail meets no server, so its row keeps mail_sent 0. Only the first two mails reach
    // the server.
    config.Email.SMTPPort = freePort();  // the server is gone for the next episode
    setTime(70);
    checkAlarm(key, 25, 50, sensor);
    setTime(80);
    checkAlarm(key, 32, 50, sensor);
    setTime(90);
    checkAlarm(key, 32, 50, sensor);
    auto r = rows();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].mailSent, 1);
    EXPECT_EQ(r[1], (AlarmRow{other, "offline", 1, 0, "2025-03-07 08:00:00", std::nullopt, 0, 1}));
    EXPECT_EQ(r[2].mailSent, 0);
    EXPECT_EQ(server->events("data").size(), 2u);
}

// What the log says has already happened in the database: the row exists when its
// mail step is logged, and mail_sent is 1 when the server's acceptance is logged.
TEST_F(MailTest, EachMailLineFollowsTheRowItReports) {
    auto server = start({});
    std::mutex m;
    std::vector<std::string> seen;
    // The callback takes the mutex around seen, so log lines reported from another thread cannot
    // interleave with each other. rows() is read at the moment of logging. The filter keeps both
    // the mail-step lines and the acceptance lines, so each line records mail_sent as it stood
    // when logged.
    watchLog([&](const std::string& line) {
        if (line.find("邮件已发送") == std::string::npos) return;
        auto r = rows();
        std::lock_guard lock(m);
        seen.push_back(line + " | " + (r.empty() ? "no row" : "mail_sent " + std::to_string(r.back().mailSent)));
    });
    SensorConfig sensor{.SlaveID = 1,
                        .Name = "机房",
                        .Alarms = {.TempHigh = 30, .AlarmDuration = 0, .OfflineTimeout = 1}};
    const std::string other = "10.0.0.5:2";
    for (double at : {0, 60}) {
        setTime(at);
        checkAlarm(key, 31, 50, sensor);
        checkOfflineAlarm(other, std::nullopt, sensor);
    }
    // Clearing the watcher before reading seen stops any later log line from touching it.
    watchLog(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "[10.0.0.5:1] temperature_high 报警邮件已发送 | mail_sent 0",
                        "报警邮件已发送至 [ops@example.com Night Shift <night@example.com>] | mail_sent 1",
                        "[10.0.0.5:2] 离线告警邮件已发送（超时 1 分钟） | mail_sent 0",
                        "离线告警邮件已发送至 [ops@example.com Night Shift <night@example.com>] | mail_sent 1",
                    }));
}

// A stalled server holds only the sender: the alarms are decided and recorded at
// once, and the mails still waiting at a stop (the stalled one broken off) go after
// the next start, each once.
TEST_F(MailTest, AStalledServerHoldsOnlyTheSenderAndWhatWaitsGoesAfterARestart) {
    auto stalled = start({.stallData = true});
    SensorConfig sensor{.SlaveID = 1, .Name = "机房", .Alarms = {.TempHigh = 30, .AlarmDuration = 0}};
    setTime(0);
    // The engine is called directly, so the configuration is published first. Two calls at time 0
    // suffice: with AlarmDuration 0 the second is the mail step.
    publishConfig();
    for (const char* k : {"10.0.0.5:1", "10.0.0.5:2", "10.0.0.5:3"}) {
        engine->checkAlarm(k, 31, 50, sensor);
        engine->checkAlarm(k, 31, 50, sensor);
        if (k == key) {
            // Waiting until the stalled server holds the first mail's DATA makes sure the sender
            // is stuck before the other two alarms are decided. Their log lines and rows must
            // still appear without waiting for it.
            ASSERT_TRUE(waitUntil([&] { return !stalled->events("data").empty(); }));
        }
    }
    std::vector<std::string> expected;
    for (const char* k : {"[10.0.0.5:1]", "[10.0.0.5:2]", "[10.0.0.5:3]"}) {
        expected.push_back(std::string(k) + " temperature_high 超限开始: 31.00");
        expected.push_back(std::string(k) + " temperature_high 报警邮件已发送");
    }
    EXPECT_EQ(takeLog(), expected);
    auto r = rows();
    ASSERT_EQ(r.size(), 3u);
    for (auto& row : r) EXPECT_EQ(row.mailSent, 0) << row.sensorKey;

    // Assigning an empty jthread requests stop on the old sender thread and joins it, breaking off
    // the stalled send. The new server then takes over the configured port, and makeEngine builds
    // a fresh engine to send what waits.
    senderThread = std::jthread();
    auto server = start({});
    makeEngine();
    ASSERT_TRUE(waitUntil([&] {
        auto now = rows();
        return std::all_of(now.begin(), now.end(), [](const AlarmRow& a) { return a.mailSent == 1; });
    }));
    // Each of the three waiting mails reaches the new server once. The stalled server still has
    // only its single DATA, so the broken-off mail was sent again rather than counted as
    // delivered.
    EXPECT_EQ(server->events("data").size(), 3u);
    EXPECT_EQ(stalled->events("data").size(), 1u);
}

}  // namespace
