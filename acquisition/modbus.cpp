#include "acquisition/modbus.h"

#include "acquisition/fd_stream.h"
#include "acquisition/links.h"
#include "core/format.h"

#include <algorithm>
#include <array>

namespace sensor {

namespace {

constexpr auto writeTimeout = std::chrono::seconds(2);
constexpr auto readTimeout = std::chrono::seconds(5);
constexpr size_t bufferSize = 256;
constexpr size_t minimumFrame = 5;

// The length of the frame that starts in buffer[0..n), or 0 while too little has
// arrived to tell: 5 for an exception, else address, function, count, data and CRC.
size_t frameLength(const uint8_t* buffer, size_t n) {
    if (n >= 2 && (buffer[1] & 0x80)) return minimumFrame;
    if (n >= 3) return std::min<size_t>(3 + buffer[2] + 2, bufferSize);
    return 0;
}

}  // namespace

uint16_t crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

Parity parseParity(std::string_view p) {
    if (p.size() != 1) return Parity::None;
    switch (p[0]) {
        case 'E':
        case 'e': return Parity::Even;
        case 'O':
        case 'o': return Parity::Odd;
        default: return Parity::None;
    }
}

Result<ModbusConnection> openModbusConnection(const ModbusServer& server, Resolver& resolver) {
    const std::string type = connectionTypeOf(server);
    if (type.empty()) return Error{"无法确定连接类型：缺少 IP 或串口设备", ErrorKind::Connection};
    if (type == "tcp") return openTcpConnection(server.IP, server.Port, resolver);
    if (type == "serial") return openSerialConnection(server);
    return Error{format("不支持的连接类型: %s", type), ErrorKind::Connection};
}

Result<SensorValues> readSensorData(ModbusConnection& rw, uint8_t slaveID, const ModbusServer& server) {
    auto fail = [](ErrorKind kind, std::string text) { return Error{std::move(text), kind}; };
    // A failure of the link, told after what it stopped; its kind and cause stay.
    auto linkFailure = [](const char* what, const Error& cause) {
        return Error{format(what, cause), cause.kind, cause.code};
    };
    const uint8_t function = server.RegisterType == "holding" ? 3 : 4;
    std::array<uint8_t, 8> request{slaveID, function, static_cast<uint8_t>(server.TempRegister >> 8),
                                   static_cast<uint8_t>(server.TempRegister & 0xFF), 0x00, 0x02};
    const uint16_t requestCrc = crc16(request.data(), 6);
    request[6] = static_cast<uint8_t>(requestCrc & 0xFF);
    request[7] = static_cast<uint8_t>(requestCrc >> 8);

    if (rw.discardInput) rw.discardInput();
    if (rw.setWriteDeadline) rw.setWriteDeadline(std::chrono::steady_clock::now() + writeTimeout);
    if (auto failure = rw.write(request.data(), request.size()))
        return linkFailure("发送失败: %v", *failure);
    if (rw.setReadDeadline) rw.setReadDeadline(std::chrono::steady_clock::now() + readTimeout);

    // A converter may deliver one answer in several pieces: gather until the frame is
    // complete. Once something has arrived, a time-out or the end of the stream only
    // ends the gathering, and the checks below judge what came.
    std::array<uint8_t, bufferSize> buffer{};
    size_t n = 0;
    do {
        auto got = rw.read(buffer.data() + n, buffer.size() - n);
        if (!got) {
            if (n == 0)
                return linkFailure("读取响应失败: %v", got.error());
            break;
        }
        n += *got;
    } while (n < buffer.size() && (frameLength(buffer.data(), n) == 0 || n < frameLength(buffer.data(), n)));

    if (n < minimumFrame) return fail(ErrorKind::Other, format("响应长度过短: %d", n));
    const uint16_t received = static_cast<uint16_t>(buffer[n - 2] | (buffer[n - 1] << 8));
    if (crc16(buffer.data(), n - 2) != received) return fail(ErrorKind::Crc, "CRC校验失败");
    // An answer from another slave (a late one, or two slaves on one address) is none of ours.
    if (buffer[0] != slaveID)
        return fail(ErrorKind::WrongAddress, format("从站地址错误: 期望%d, 实际%d", slaveID, buffer[0]));
    if (buffer[1] == function + 0x80)
        return Error{format("设备返回异常码: %02X", buffer[2]), ErrorKind::Exception, buffer[2]};
    if (buffer[1] != function)
        return fail(ErrorKind::Other, format("功能码错误: 期望%02X, 实际%02X", function, buffer[1]));
    if (buffer[2] != 4) return fail(ErrorKind::Other, format("数据字节数错误: 期望4, 实际%d", buffer[2]));

    SensorValues values;
    // Temperature is signed (two's complement, as sensors report frost); humidity is not.
    values.temperature = static_cast<int16_t>(buffer[3] << 8 | buffer[4]) * server.ScaleTemp;
    values.humidity = (buffer[5] * 256 + buffer[6]) * server.ScaleHumi;
    return values;
}

}  // namespace sensor
