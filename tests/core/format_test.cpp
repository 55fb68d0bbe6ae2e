/*
 * Tests the printf-like formatter and its log variant. format fills %d, %s, %f, %X and %v (errors,
 * vectors, numbers). logText also escapes control bytes that come from arguments. elapsedText
 * renders a duration rounded to whole seconds.
 */
#include "core/format.h"
#include "core/log.h"

#include <gtest/gtest.h>

using namespace sensor;

TEST(Format, Placeholders) {
    std::vector<std::string> to{"a@x.org", "b@y.org"};
    // A uint8_t under %d prints as a number, and %.2f rounds 49.996 up to 50.00. %% gives one '%'.
    // %v joins a vector as [a b], or [] when empty. A specifier without an argument becomes
    // %!d(MISSING).
    struct Case {
        std::string got, want;
    } cases[] = {
        {format("[%s] %s (ID:%d) 温度=%.2f°C, 湿度=%.2f%%", "gw", "s1", uint8_t{3}, 25.0, 49.996),
         "[gw] s1 (ID:3) 温度=25.00°C, 湿度=50.00%"},
        {format("设备返回异常码: %02X", uint8_t{2}), "设备返回异常码: 02"},
        {format("功能码错误: 期望%02X, 实际%02X", 4, 0xAB), "功能码错误: 期望04, 实际AB"},
        {format("邮件发送失败: %v", Error{"550 no such user"}), "邮件发送失败: 550 no such user"},
        {format("报警邮件已发送至 %v", to), "报警邮件已发送至 [a@x.org b@y.org]"},
        {format("%v", std::vector<std::string>{}), "[]"},
        {format("%d 条", -7L), "-7 条"},
        {format("%v|%v", 25.5, 42), "25.5|42"},
        {format("no args %d"), "no args %!d(MISSING)"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A log line's arguments cannot break it: their control characters are written as
// \xHH, while the format's own line breaks and every other byte stay.
TEST(Format, LogTextEscapesTheControlCharactersOfItsArguments) {
    const std::vector<std::string> list{"a\nb", "c"};
    // The second case shows the point: an argument carrying a newline and a timestamp still stays
    // on one log line. DEL (0x7F) and a NUL inside a sized string count as control bytes. format
    // itself escapes nothing. printable keeps 0x20 and 0x7E but escapes 0x1F.
    struct Case {
        std::string got, want;
    } cases[] = {
        {logText("[%s] %s 恢复正常", "127.0.0.1:1", "temperature_high"), "[127.0.0.1:1] temperature_high 恢复正常"},
        {logText("[%s] 连接中断开始", "gw\n2025/03/07 08:05:09 [gw] 恢复正常"),
         "[gw\\x0A2025/03/07 08:05:09 [gw] 恢复正常] 连接中断开始"},
        {logText("%s|%s|%s|%s", "\r", "\t", "\x7f", "\x1b[31m"), "\\x0D|\\x09|\\x7F|\\x1B[31m"},
        {logText("%s", std::string("a\0b", 3)), "a\\x00b"},
        {logText("失败: %v", Error{"550 line one\r\n550 line two"}), "失败: 550 line one\\x0D\\x0A550 line two"},
        {logText("发送至 %v", list), "发送至 [a\\x0Ab c]"},
        {logText("panic:\n%s %d\n", "冷库\n", 3), "panic:\n冷库\\x0A 3\n"},
        {logText("%s", "温度 25.0°C, ~!@#\\"), "温度 25.0°C, ~!@#\\"},
        {format("%s", "a\nb"), "a\nb"},
        {printable("\x01\x1f\x20\x7e\x80"), "\\x01\\x1F ~\x80"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ElapsedText, RoundsToSecondsAndNamesUnits) {
    using namespace std::chrono_literals;
    // Rounding is to the nearest second, halves up: 499ms gives 0s and 500ms gives 1s. 59.5s
    // rounds to 60s and so carries into 1m0s. Hours are never split into days (26h). Zero units
    // below the largest are still shown, as in 1h0m0s.
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {0s, "0s"},
        {499ms, "0s"},
        {500ms, "1s"},
        {45s, "45s"},
        {59s + 499ms, "59s"},
        {59s + 500ms, "1m0s"},
        {60s + 400ms, "1m0s"},
        {90s + 500ms, "1m31s"},
        {5min, "5m0s"},
        {59min + 59s, "59m59s"},
        {1h, "1h0m0s"},
        {3h + 5s, "3h0m5s"},
        {26h, "26h0m0s"},
        {26h + 3min + 9s, "26h3m9s"},
        {1000h + 1s, "1000h0m1s"},
    };
    for (auto& [elapsed, text] : cases) EXPECT_EQ(elapsedText(elapsed), text) << elapsed.count() << " ns";
}
