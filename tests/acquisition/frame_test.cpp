// The request frame and the checks of the answer, over a scripted connection.
#include "acquisition/modbus.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace sensor;

namespace {

using Bytes = std::vector<uint8_t>;

// A connection that records what is written and hands out scripted pieces, one per
// read; after the last piece every read fails with endError.
struct ScriptedLink {
    // Each read takes bytes from the front piece only, so a read never returns bytes from two
    // pieces; this is how the split-answer cases deliver one frame over several reads.
    std::vector<Bytes> pieces;
    // Once the pieces run out, every later read returns this error; the default is a timeout, and
    // cases override it to model a closed connection.
    Error endError{"read tcp 10.0.0.5:502: i/o timeout", ErrorKind::Timeout};
    // When set, each write returns this error and records nothing in written.
    std::optional<Error> writeError;
    // False leaves the two deadline setters unset, as on a link that cannot take deadlines.
    bool deadlines = true;

    // The bytes of the latest write; each write replaces the previous contents.
    Bytes written;
    // The calls in the order they happened, so tests can check that discard and deadlines precede
    // each transfer.
    std::vector<std::string> events;
    Deadline writeDeadline{}, readDeadline{};

    // The lambdas capture this, so the ScriptedLink must outlive the returned connection; every
    // test keeps both in the same scope.
    ModbusConnection connection() {
        ModbusConnection c;
        c.write = [this](const uint8_t* data, size_t size) -> Status {
            events.push_back("write");
            if (writeError) return *writeError;
            written.assign(data, data + size);
            return std::nullopt;
        };
        c.read = [this](uint8_t* buffer, size_t size) -> Result<size_t> {
            events.push_back("read");
            // No piece left: fail with endError rather than returning zero bytes.
            if (pieces.empty()) return endError;
            Bytes& next = pieces.front();
            // A piece longer than the caller's buffer is served over several reads; the remainder
            // stays at the front.
            size_t n = std::min(size, next.size());
            std::copy(next.begin(), next.begin() + static_cast<long>(n), buffer);
            next.erase(next.begin(), next.begin() + static_cast<long>(n));
            // A piece is removed only once it is fully consumed, so the next read starts on the
            // following piece.
            if (next.empty()) pieces.erase(pieces.begin());
            return n;
        };
        c.close = [] {};
        // Discarding only records the call; scripted pieces are not cleared, so the answer is
        // still read after it.
        c.discardInput = [this] { events.push_back("discard"); };
        if (deadlines) {
            c.setWriteDeadline = [this](Deadline d) {
                events.push_back("write deadline");
                writeDeadline = d;
            };
            c.setReadDeadline = [this](Deadline d) {
                events.push_back("read deadline");
                readDeadline = d;
            };
        }
        return c;
    }
};

// The CRC is appended low byte first; for 01 03 00 00 00 02 the CRC is 0x0BC4, giving C4 0B, the
// tail of the first request vector below.
Bytes withCrc(Bytes frame) {
    uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// A scale of 0.1 turns raw 0x00FA (250) into 25.0 and 0x01F4 (500) into 50.0, the values expected
// from the standard good answer.
ModbusServer gateway(const std::string& registerType, uint16_t tempRegister = 0) {
    ModbusServer g;
    g.RegisterType = registerType;
    g.TempRegister = tempRegister;
    g.ScaleTemp = 0.1;
    g.ScaleHumi = 0.1;
    return g;
}

TEST(Crc16, KnownValues) {
    const std::string check = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x4B37);
    const Bytes request{0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(crc16(request.data(), request.size()), 0x0BC4);
    // With no bytes the result is the initial register value, unchanged.
    EXPECT_EQ(crc16(nullptr, 0), 0xFFFF);
}

TEST(ParseParity, OnlySingleLettersEAndOSelectParity) {
    const std::vector<std::pair<std::string, Parity>> cases{
        {"", Parity::None},   {"N", Parity::None},  {"n", Parity::None},    {"E", Parity::Even},
        {"e", Parity::Even},  {"O", Parity::Odd},   {"o", Parity::Odd},     {"EVEN", Parity::None},
        {"odd", Parity::None}, {"EE", Parity::None}, {"M", Parity::None},   {" E", Parity::None},
    };
    // Only the exact single letters E and O, in either case, select a parity; empty text, whole
    // words, doubled letters and a leading space all give None.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseParity(text), expected) << "'" << text << "'";
}

TEST(RequestFrame, Vectors) {
    struct Case {
        uint8_t slave;
        std::string registerType;
        uint16_t tempRegister;
        Bytes expected;
    };
    // Only the exact text "holding" selects function 3; "Holding" and empty text fall back to
    // function 4. The start register is sent high byte first, so 0x1234 becomes 12 34, and the
    // register count is always 2.
    const std::vector<Case> cases{
        {1, "holding", 0, {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}},
        {1, "input", 0, {0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x71, 0xCB}},
        {1, "", 0, {0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x71, 0xCB}},
        {1, "Holding", 0, {0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x71, 0xCB}},
        {247, "holding", 0x1234, withCrc({0xF7, 0x03, 0x12, 0x34, 0x00, 0x02})},
    };
    for (const auto& c : cases) {
        ScriptedLink link;
        auto conn = link.connection();
        // The result is ignored: no pieces are scripted, so the read fails, and only the written
        // request frame is compared.
        readSensorData(conn, c.slave, gateway(c.registerType, c.tempRegister));
        EXPECT_EQ(link.written, c.expected) << "slave " << int(c.slave) << " '" << c.registerType << "'";
    }
}

TEST(RequestFrame, WaitingBytesAreDroppedThenDeadlinesAreSetBeforeEachTransfer) {
    ScriptedLink link;
    link.pieces = {withCrc({0x01, 0x04, 0x04, 0x00, 0xFA, 0x01, 0xF4})};
    auto conn = link.connection();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(readSensorData(conn, 1, gateway("input")));
    // Pending input is discarded before anything else, and each deadline is set immediately before
    // its own transfer.
    EXPECT_EQ(link.events,
              (std::vector<std::string>{"discard", "write deadline", "write", "read deadline", "read"}));
    // The write deadline lies at least two seconds ahead and the read deadline at least five.
    EXPECT_GE(link.writeDeadline, before + std::chrono::seconds(2));
    EXPECT_GE(link.readDeadline, before + std::chrono::seconds(5));
    // Loose upper bounds: only that the deadlines are seconds away, not minutes.
    EXPECT_LT(link.writeDeadline, before + std::chrono::seconds(30));
    EXPECT_LT(link.readDeadline, before + std::chrono::seconds(30));
}

TEST(RequestFrame, LinkWithoutDeadlines) {
    ScriptedLink link;
    link.deadlines = false;
    link.pieces = {withCrc({0x01, 0x04, 0x04, 0x00, 0xFA, 0x01, 0xF4})};
    auto conn = link.connection();
    EXPECT_TRUE(readSensorData(conn, 1, gateway("input")));
    // Without setters the read still completes, and no deadline events are recorded.
    EXPECT_EQ(link.events, (std::vector<std::string>{"discard", "write", "read"}));
}

// Each case: the pieces the gateway delivers for a request of slave 1 with
// function 4 (3 when holding), and the values or the error and its kind that result.
struct AnswerCase {
    std::string name;
    std::string registerType;
    std::vector<Bytes> pieces;
    std::string error;  // empty: success with the values below
    ErrorKind kind = ErrorKind::Other;
    double temperature = 0;
    double humidity = 0;
    // What reads return after the scripted pieces; it decides the error kind when an answer is
    // missing.
    Error endError{"read tcp 10.0.0.5:502: i/o timeout", ErrorKind::Timeout};
};

TEST(ResponseChecks, Table) {
    // Nine bytes: slave 1, function 4, byte count 4, temperature 0x00FA, humidity 0x01F4, then the
    // CRC.
    const Bytes good = withCrc({0x01, 0x04, 0x04, 0x00, 0xFA, 0x01, 0xF4});
    Bytes badCrc = good;
    // Flipping one bit of the CRC's high byte keeps the length and changes only the checksum.
    badCrc.back() ^= 0x01;
    // Function 0x84 is 0x04 with the high bit set, followed by exception code 02; five bytes with
    // the CRC.
    const Bytes exception = withCrc({0x01, 0x84, 0x02});

    // The slave address is checked before the function, even on exception frames. An exception for
    // the other function is reported as a function mismatch of kind Other. Byte counts both below
    // and above 4 are rejected. A short answer reports its length as kind Other whatever the read
    // error was, while a seven-byte cut-off reaches the CRC check. With no bytes at all, the read
    // error's text is prefixed and its kind is kept. FF9C becomes -100 × 0.1 = -10.0 as
    // temperature, and FFFF becomes 65535 × 0.1 = 6553.5 as humidity.
    const std::vector<AnswerCase> cases{
        {"good holding answer", "holding", {{0x01, 0x03, 0x04, 0x00, 0xFA, 0x01, 0xF4, 0xDA, 0x15}}, "",
         ErrorKind::Other, 25.0, 50.0},
        {"temperature signed, humidity unsigned", "", {withCrc({0x01, 0x04, 0x04, 0xFF, 0x9C, 0xFF, 0xFF})}, "",
         ErrorKind::Other, -10.0, 6553.5},
        {"another slave's valid answer", "", {withCrc({0x05, 0x04, 0x04, 0x00, 0xFA, 0x01, 0xF4})},
         "从站地址错误: 期望1, 实际5", ErrorKind::WrongAddress},
        {"another slave's exception", "", {withCrc({0x05, 0x84, 0x02})}, "从站地址错误: 期望1, 实际5",
         ErrorKind::WrongAddress},
        {"answer split in two", "", {Bytes(good.begin(), good.begin() + 4), Bytes(good.begin() + 4, good.end())},
         "", ErrorKind::Other, 25.0, 50.0},
        {"answer split after two bytes", "", {Bytes(good.begin(), good.begin() + 2), Bytes(good.begin() + 2, good.end())},
         "", ErrorKind::Other, 25.0, 50.0},
        {"answer byte by byte", "",
         {{good[0]}, {good[1]}, {good[2]}, {good[3]}, {good[4]}, {good[5]}, {good[6]}, {good[7]}, {good[8]}},
         "", ErrorKind::Other, 25.0, 50.0},
        {"exception", "", {exception}, "设备返回异常码: 02", ErrorKind::Exception},
        {"exception split", "", {Bytes(exception.begin(), exception.begin() + 2), Bytes(exception.begin() + 2, exception.end())},
         "设备返回异常码: 02", ErrorKind::Exception},
        {"exception code in hex", "holding", {withCrc({0x01, 0x83, 0x0B})}, "设备返回异常码: 0B", ErrorKind::Exception},
        {"CRC error", "", {badCrc}, "CRC校验失败", ErrorKind::Crc},
        {"exception of another function", "holding", {exception}, "功能码错误: 期望03, 实际84", ErrorKind::Other},
        {"wrong function code", "", {{0x01, 0x03, 0x04, 0x00, 0xFA, 0x01, 0xF4, 0xDA, 0x15}},
         "功能码错误: 期望04, 实际03", ErrorKind::Other},
        {"wrong byte count", "", {withCrc({0x01, 0x04, 0x02, 0x00, 0xFA})}, "数据字节数错误: 期望4, 实际2",
         ErrorKind::Other},
        {"longer byte count", "", {withCrc({0x01, 0x04, 0x06, 0x00, 0xFA, 0x01, 0xF4, 0x00, 0x01})},
         "数据字节数错误: 期望4, 实际6", ErrorKind::Other},
        {"short answer then silence", "", {{0x01, 0x04, 0x04}}, "响应长度过短: 3", ErrorKind::Other},
        {"short answer then end of data", "", {{0x01, 0x04, 0x04, 0x00}}, "响应长度过短: 4", ErrorKind::Other, 0, 0,
         {"read tcp 10.0.0.5:502: EOF", ErrorKind::Connection}},
        {"cut-off answer fails the CRC", "", {Bytes(good.begin(), good.begin() + 7)}, "CRC校验失败", ErrorKind::Crc},
        {"no bytes", "", {}, "读取响应失败: read tcp 10.0.0.5:502: i/o timeout", ErrorKind::Timeout},
        {"end of data", "", {}, "读取响应失败: read tcp 10.0.0.5:502: EOF", ErrorKind::Connection, 0, 0,
         {"read tcp 10.0.0.5:502: EOF", ErrorKind::Connection}},
    };
    for (const auto& c : cases) {
        // A fresh link per case, so pieces left over from one case cannot leak into the next.
        ScriptedLink link;
        link.pieces = c.pieces;
        link.endError = c.endError;
        auto conn = link.connection();
        auto result = readSensorData(conn, 1, gateway(c.registerType));
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_NEAR(result->temperature, c.temperature, 1e-9) << c.name;
            EXPECT_NEAR(result->humidity, c.humidity, 1e-9) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message, c.error) << c.name;
            EXPECT_EQ(result.error().kind, c.kind) << c.name;
        }
    }
}

// The exception code is the error's, not only its text's.
TEST(ResponseChecks, AnExceptionAnswerCarriesItsCode) {
    // The message prints the code as two uppercase hex digits, 0x0B as 0B, while the error's code
    // field holds the byte itself.
    const std::pair<uint8_t, const char*> cases[] = {
        {0x01, "设备返回异常码: 01"},
        {0x02, "设备返回异常码: 02"},
        {0x0B, "设备返回异常码: 0B"},
        {0xFF, "设备返回异常码: FF"},
    };
    for (auto [code, text] : cases) {
        ScriptedLink link;
        link.pieces = {withCrc({0x01, 0x84, code})};
        auto conn = link.connection();
        auto result = readSensorData(conn, 1, gateway("input"));
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().kind, ErrorKind::Exception);
        EXPECT_EQ(result.error().code, code);
        EXPECT_EQ(result.error().message, text);
    }
}

TEST(ResponseChecks, CompleteFrameEndsTheRead) {
    // Reading on after a complete frame would wait for the deadline; the bytes of
    // a later piece belong to no answer of this request.
    ScriptedLink link;
    const Bytes good = withCrc({0x01, 0x04, 0x04, 0x00, 0xFA, 0x01, 0xF4});
    link.pieces = {good, {0xAA, 0xBB}};
    auto conn = link.connection();
    EXPECT_TRUE(readSensorData(conn, 1, gateway("input")));
    // A single read took the whole nine-byte piece, and the trailing AA BB piece is never read.
    EXPECT_EQ(std::count(link.events.begin(), link.events.end(), "read"), 1);
}

// The temperature register is two's complement; the humidity register is not.
TEST(ResponseChecks, RawRegistersToValues) {
    // Both registers carry the same raw value: 0x8000 is -32768 as temperature but 32768 as
    // humidity, so at scale 0.1 they become -3276.8 and 3276.8.
    struct Case {
        uint16_t raw;
        double scale, temperature, humidity;
    } cases[] = {
        {0x0000, 0.1, 0, 0},          {0x7FFF, 0.1, 3276.7, 3276.7},  {0x8000, 0.1, -3276.8, 3276.8},
        {0xFF9C, 0.1, -10.0, 6543.6}, {0xFFFF, 0.1, -0.1, 6553.5},    {0x0000, 1, 0, 0},
        {0x7FFF, 1, 32767, 32767},    {0x8000, 1, -32768, 32768},     {0xFF9C, 1, -100, 65436},
        {0xFFFF, 1, -1, 65535},
    };
    for (const Case& c : cases) {
        ScriptedLink link;
        const auto hi = static_cast<uint8_t>(c.raw >> 8), lo = static_cast<uint8_t>(c.raw & 0xFF);
        // The raw value is written high byte first into both the temperature and the humidity
        // slot.
        link.pieces = {withCrc({0x01, 0x04, 0x04, hi, lo, hi, lo})};
        auto conn = link.connection();
        ModbusServer g = gateway("input");
        g.ScaleTemp = c.scale;
        g.ScaleHumi = c.scale;
        auto result = readSensorData(conn, 1, g);
        ASSERT_TRUE(result) << c.raw;
        EXPECT_NEAR(result->temperature, c.temperature, 1e-9) << std::hex << c.raw << " x " << c.scale;
        EXPECT_NEAR(result->humidity, c.humidity, 1e-9) << std::hex << c.raw << " x " << c.scale;
    }
}

// The scales apply independently: a zero temperature scale gives 0 rather than a fallback, while
// humidity is 500 × 0.5 = 250.
TEST(ResponseChecks, ScaleZeroGivesZero) {
    ScriptedLink link;
    link.pieces = {withCrc({0x01, 0x04, 0x04, 0x00, 0xFA, 0x01, 0xF4})};
    auto conn = link.connection();
    ModbusServer g = gateway("input");
    g.ScaleTemp = 0;
    g.ScaleHumi = 0.5;
    auto result = readSensorData(conn, 1, g);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->temperature, 0);
    EXPECT_EQ(result->humidity, 250);
}

TEST(ResponseChecks, WriteFailure) {
    ScriptedLink link;
    link.writeError = Error{"write tcp 10.0.0.5:502: Broken pipe", ErrorKind::Connection};
    auto conn = link.connection();
    auto result = readSensorData(conn, 1, gateway("input"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "发送失败: write tcp 10.0.0.5:502: Broken pipe");
    EXPECT_EQ(result.error().kind, ErrorKind::Connection);
    // A failed write returns its error with a prefix added, keeps its kind, and attempts no read.
    EXPECT_EQ(std::count(link.events.begin(), link.events.end(), "read"), 0);
}

}  // namespace
