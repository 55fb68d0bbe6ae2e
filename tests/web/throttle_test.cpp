// Failed logins slow down: the pauses of one address on a fake clock, and the real
// program answering 429 to one address while another logs in at once.
#include "web/login_throttle.h"
#include "support/fake_clock.h"
#include "support/web_client.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Fixture whose throttle reports each announcement by appending the address and user name to
// episodes. SetUp points the clock source at the fake clock so every pause below passes in fake
// time, and TearDown restores the system clock for later tests.
struct ThrottleTest : testing::Test {
    FakeClock clock;
    std::vector<std::pair<std::string, std::string>> episodes;
    LoginThrottle throttle{ThrottlePolicy{}, [this](const std::string& a, const std::string& u) {
                               episodes.emplace_back(a, u);
                           }};
    void SetUp() override { setClockSource(clock.source()); }
    void TearDown() override { setClockSource(systemClock()); }

    // Fails as soon as the address may try again; the time it took.
    std::chrono::seconds failWhenAllowed(const std::string& address) {
        // Advancing the fake clock by exactly the pause left makes the next failure the earliest
        // one allowed, and the returned wait is the pause before it.
        const auto wait = throttle.pauseLeft(address);
        clock.advance(wait);
        throttle.failed(address, "root");
        return wait;
    }
};

}  // namespace

TEST_F(ThrottleTest, PausesDoubleAfterTheFreeFailuresUpToTheLongest) {
    std::vector<long> waits;
    for (int i = 0; i < 17; ++i) waits.push_back(failWhenAllowed("192.0.2.1").count());
    // The first five failures wait nothing; from the sixth the pause starts at 1 s and doubles
    // each time, until 1024 would exceed the 900 s limit.
    const std::vector<long> expected{0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900};
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(throttle.pauseLeft("192.0.2.2"), 0s) << "other addresses try at once";
    // All seventeen failures are one unbroken run, so the callback fired once.
    ASSERT_EQ(episodes.size(), 1u) << "one announcement per episode";
    EXPECT_EQ(episodes[0], (std::pair<std::string, std::string>{"192.0.2.1", "root"}));
}

TEST_F(ThrottleTest, TwoThousandGuessesTakeDays) {
    std::chrono::seconds total{0};
    // Summing the pattern above: 1+2+…+512 = 1023 s, then 1985 waits of 900 s = 1,786,500 s, about
    // twenty days, far beyond a day.
    for (int i = 0; i < 2000; ++i) total += failWhenAllowed("192.0.2.1");
    EXPECT_GT(total, 24h);
}

TEST_F(ThrottleTest, ALoginOrADayWithoutFailuresStartsAgain) {
    // Six failures leave a 2 s pause in force.
    for (int i = 0; i < 6; ++i) failWhenAllowed("192.0.2.1");
    EXPECT_GT(throttle.pauseLeft("192.0.2.1"), 0s);
    clock.advance(throttle.pauseLeft("192.0.2.1"));
    // The login comes after the pause has run out; it resets the count, so the next four failures
    // are free.
    throttle.succeeded("192.0.2.1");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(failWhenAllowed("192.0.2.1"), 0s) << "free again after a login";

    for (int i = 0; i < 3; ++i) failWhenAllowed("192.0.2.1");
    // Three more failures make seven since the login, past the five free ones, which starts a
    // second announced run; then the clock passes a full day.
    clock.advance(24h);
    throttle.failed("192.0.2.3", "x");  // another address's failure clears the old records
    EXPECT_EQ(failWhenAllowed("192.0.2.1"), 0s);
    EXPECT_EQ(throttle.pauseLeft("192.0.2.1"), 0s) << "its count started from nothing";
    EXPECT_EQ(episodes.size(), 2u) << "the episode after the login was announced anew";
}

TEST_F(ThrottleTest, TheAddressesKeptAreBounded) {
    // One free failure and room for only three addresses; no announcement callback is passed.
    LoginThrottle small{ThrottlePolicy{.freeFailures = 1, .maxAddresses = 3}};
    for (int i = 0; i < 5; ++i) {
        small.failed("198.51.100." + std::to_string(i), "x");
        // The 1 ms step gives each address its own time, so which one is oldest is well defined.
        clock.advance(1ms);
    }
    EXPECT_EQ(small.pauseLeft("198.51.100.0"), 0s) << "the oldest was forgotten";
    // With one free failure, a single failure already pauses the newest address.
    EXPECT_GT(small.pauseLeft("198.51.100.4"), 0s);
}

TEST(ThrottledLogins, OneAddressWaitsWhileAnotherLogsInAtOnce) {
    SensorServer server(R"({"modbus_servers":[{"ip":"127.0.0.1","port":1,"sensors":[]}],
"auth":{"username":"admin","password":"secret"},"web":{"port":PORT,"trusted_proxies":["127.0.0.1"]}})");
    auto from = [&](const std::string& address, const std::string& password) {
        return request(server.port, "GET", "/api/latest",
                       {{"Authorization", basicAuth("admin", password)}, {"X-Forwarded-For", address}});
    };
    // Five wrong passwords use up the free failures, so the sixth attempt falls inside the 1 s
    // pause.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(from("203.0.113.7", "guess" + std::to_string(i)).status, 401);
    HttpReply paused = from("203.0.113.7", "secret");
    EXPECT_EQ(paused.status, 429) << "the right password waits too";
    EXPECT_EQ(paused.body, R"({"error":"Too Many Requests"})");
    EXPECT_EQ(paused.header("Retry-After"), "1");
    // A different forwarded address is counted separately and logs in at once.
    EXPECT_EQ(from("198.51.100.1", "secret").status, 200);
    EXPECT_EQ(request(server.port, "GET", "/api/latest", {{"Authorization", basicAuth("admin", "secret")}}).status, 200)
        << "the proxy's own address is another client";

    // The server logs a pause for the throttled address; the log is then searched for any of the
    // guessed passwords.
    ASSERT_TRUE(server.process->waitFor("暂停来自 203.0.113.7 的登录尝试"));
    const std::string log = server.process->out() + server.process->err();
    EXPECT_EQ(log.find("guess"), std::string::npos) << "no password in the log";
}
