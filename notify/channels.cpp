#include "notify/channels.h"

#include "core/curl_transfer.h"
#include "core/format.h"
#include "core/json_out.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

namespace sensor {

namespace {

// WeCom refuses markdown content beyond 4096 bytes. DingTalk's markdown text and
// Feishu's whole body (20 KB) may be longer, but one rule serves all three and a
// digest of this size is as much as a chat shows at a glance.
constexpr size_t contentLimit = 4096;
// DingTalk's title only names the message in notifications and the chat list;
// 64 bytes stays within its limit of 64 characters.
constexpr size_t titleLimit = 64;
// Robots answer with a few hundred bytes; a larger answer is an error page at best.
constexpr size_t answerLimit = 64 * 1024;
constexpr const char* jsonContentType = "Content-Type: application/json; charset=utf-8";
constexpr std::string_view ellipsis = "…";

bool isRobot(const std::string& type) { return type == "wecom" || type == "dingtalk" || type == "feishu"; }

std::string displayName(const NotifyEvent& e) { return e.sensorName.empty() ? e.sensorKey : e.sensorName; }

std::string alarmNameOf(const NotifyEvent& e) {
    return e.alarmType ? std::string(typeInfo(*e.alarmType).chineseName) : std::string();
}

// Appends word after a space, unless it is empty.
void appendWord(std::string& text, const std::string& word) {
    if (word.empty()) return;
    if (!text.empty()) text += ' ';
    text += word;
}

struct KindText {
    std::string_view icon;
    std::string_view label;
};

KindText kindText(const NotifyEvent& e) {
    if (e.kind == EventKind::Alarm && e.alarmType) return {typeInfo(*e.alarmType).icon, typeInfo(*e.alarmType).label};
    return {kindInfo(e.kind).icon, kindInfo(e.kind).label};
}

std::string downtimeSpan(const NotifyEvent& e) {
    const std::string start = timestampText(e.start);
    return !e.start || !e.end ? start : start + " 至 " + timestampText(e.end);
}

// The one line of an event in a digest: icon, sensor, alarm, value and limit, time.
std::string digestLine(const NotifyEvent& e) {
    auto [icon, label] = kindText(e);
    std::string line(icon);
    if (e.kind == EventKind::Downtime) {
        appendWord(line, std::string(label));
        appendWord(line, downtimeSpan(e));
        return line;
    }
    appendWord(line, displayName(e));
    appendWord(line, alarmNameOf(e));
    if (e.alarmType && *e.alarmType != AlarmType::Offline) appendWord(line, format("%.2f（阈值 %.2f）", e.value, e.limit));
    appendWord(line, timestampText(e.time ? e.time : e.start));
    return line;
}

std::string digestHeading(size_t count) { return format("📋 传感器通知汇总（%d 条）", count); }

// The longest prefix of valid UTF-8 text within maxBytes: it never ends inside a character.
std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Valid UTF-8 text within maxBytes, an ellipsis marking a cut.
std::string fitted(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    return std::string(utf8Prefix(text, maxBytes - ellipsis.size())) + std::string(ellipsis);
}

// Texts that users gave (names, notes) must neither break the lines of a message nor
// turn into markup: control characters become spaces and invalid UTF-8 U+FFFD,
// which also makes the length measured here the length sent. For markdown the
// characters that open markup (emphasis, links, headings, HTML, mentions) become
// their full-width forms, which read the same; the robots know no common escape.
std::string cleanText(std::string_view text, bool markdown) {
    constexpr std::string_view markup = "\\`*_[]<>#~|";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8SequenceLength(text, i);
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            n = 1;
        } else if (n > 1) {
            out.append(text.substr(i, n));
        } else if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (markdown && markup.find(static_cast<char>(c)) != std::string_view::npos) {
            unsigned code = c + 0xFEE0;  // U+FF01 to U+FF5E mirror ASCII 0x21 to 0x7E
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    return out;
}

// How a robot lays a message out.
struct Layout {
    std::string_view headingPrefix;
    std::string_view lineBreak;
    bool markdown;
};

Layout layoutOf(const std::string& type) {
    if (type == "wecom") return {"### ", "\n", true};
    // DingTalk's markdown joins single line breaks into one paragraph.
    if (type == "dingtalk") return {"#### ", "\n\n", true};
    return {"", "\n", false};  // Feishu's text message
}

struct RobotMessage {
    std::string title;    // plain
    std::string content;  // at most contentLimit bytes
    size_t carried = 0;
};

RobotMessage robotMessage(const Layout& layout, std::span<const NotifyEvent> events) {
    RobotMessage m;
    auto heading = [&](const std::string& title) {
        return std::string(layout.headingPrefix) + cleanText(title, layout.markdown);
    };
    if (events.size() == 1) {
        m.title = eventTitle(events[0]);
        m.content = heading(m.title);
        for (auto& line : eventLines(events[0])) m.content += std::string(layout.lineBreak) + cleanText(line, layout.markdown);
        m.content = fitted(m.content, contentLimit);
        m.carried = 1;
    } else {
        // The heading with the count of all events is at least as long as the one
        // finally written, so the lines measured against it fit.
        size_t room = contentLimit - heading(digestHeading(events.size())).size();
        std::string lines;
        for (auto& e : events) {
            std::string line = std::string(layout.lineBreak) + cleanText(digestLine(e), layout.markdown);
            if (lines.size() + line.size() > room) {
                if (m.carried == 0) {
                    lines = fitted(line, room);
                    m.carried = 1;
                }
                break;
            }
            lines += line;
            ++m.carried;
        }
        m.title = digestHeading(m.carried);
        m.content = heading(m.title) + lines;
    }
    m.title = fitted(cleanText(m.title, false), titleLimit);
    return m;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string lowerHex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Percent-encoding of everything but the unreserved characters of RFC 3986.
std::string urlEncode(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

// Signed requests carry the time, which the robots accept within an hour of theirs.
long long unixTime(WallTime t, auto unit) {
    return std::chrono::duration_cast<decltype(unit)>(t.time_since_epoch()).count();
}

ChannelRequest robotRequest(const NotifyChannel& channel, std::span<const NotifyEvent> events, WallTime now) {
    RobotMessage m = robotMessage(layoutOf(channel.Type), events);
    ChannelRequest r;
    r.carried = m.carried;
    r.post.url = channel.Url;
    r.post.headers = {jsonContentType};
    JsonWriter w;
    w.beginObject();
    if (channel.Type == "feishu") {
        if (!channel.Secret.empty()) {
            std::string timestamp = std::to_string(unixTime(now, std::chrono::seconds{}));
            w.key("timestamp").string(timestamp);
            w.key("sign").string(base64(hmacSha256(timestamp + "\n" + channel.Secret, "")));
        }
        w.key("msg_type").string("text");
        w.key("content").beginObject().key("text").string(m.content).endObject();
    } else {
        w.key("msgtype").string("markdown");
        w.key("markdown").beginObject();
        if (channel.Type == "dingtalk") w.key("title").string(m.title).key("text").string(m.content);
        else w.key("content").string(m.content);
        w.endObject();
        if (channel.Type == "dingtalk" && !channel.Secret.empty()) {
            std::string timestamp = std::to_string(unixTime(now, std::chrono::milliseconds{}));
            std::string sign = base64(hmacSha256(channel.Secret, timestamp + "\n" + channel.Secret));
            r.post.url += channel.Url.find('?') == std::string::npos ? '?' : '&';
            r.post.url += "timestamp=" + timestamp + "&sign=" + urlEncode(sign);
        }
    }
    w.endObject();
    r.post.body = w.take();
    return r;
}

ChannelRequest webhookRequest(const NotifyChannel& channel, const NotifyEvent& event) {
    ChannelRequest r;
    r.post.url = channel.Url;
    r.post.body = eventJson(event);
    r.post.headers = {jsonContentType};
    if (!channel.Secret.empty())
        r.post.headers.push_back("X-Sensor-Signature: sha256=" + lowerHex(hmacSha256(channel.Secret, r.post.body)));
    return r;
}

// A piece of an answer for an error message, on one line.
std::string excerpt(const std::string& body) { return fitted(cleanText(utf8Prefix(body, 400), false), 200); }

bool isHostPort(std::string_view hostPort) {
    if (hostPort.empty()) return false;
    std::string_view host = hostPort, port;
    if (hostPort.front() == '[') {
        size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        host = hostPort.substr(1, close - 1);
        port = hostPort.substr(close + 1);
        if (!port.empty() && port.front() != ':') return false;
        for (char c : host)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    } else {
        size_t colon = hostPort.find(':');
        if (colon != std::string_view::npos) {
            host = hostPort.substr(0, colon);
            port = hostPort.substr(colon);
        }
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    }
    if (!port.empty()) port.remove_prefix(1);
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<std::string*>(user);
    size_t length = size * count;
    body.append(data, std::min(length, answerLimit - body.size()));
    // The rest is read and dropped, so that the status still counts.
    return length;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

std::string eventTitle(const NotifyEvent& e) {
    auto [icon, label] = kindText(e);
    std::string title = std::string(icon) + " " + std::string(label);
    if (e.kind == EventKind::Downtime) return title;
    std::string subject = displayName(e);
    // The offline alarm's label already names it.
    if (!(e.kind == EventKind::Alarm && e.alarmType == AlarmType::Offline)) appendWord(subject, alarmNameOf(e));
    return subject.empty() ? title : title + "：" + subject;
}

std::vector<std::string> eventLines(const NotifyEvent& e) {
    std::vector<std::string> lines;
    auto add = [&](std::string_view label, const std::string& value) {
        if (!value.empty()) lines.push_back(std::string(label) + ": " + value);
    };
    auto addDuration = [&] {
        if (e.start) add("持续时间", elapsedText(std::chrono::seconds(e.duration)));
    };
    if (e.kind == EventKind::Downtime) {
        add(kindInfo(e.kind).label, downtimeSpan(e));
        addDuration();
        return lines;
    }
    std::string sensor = e.sensorName;
    if (!e.sensorKey.empty()) sensor = sensor.empty() ? e.sensorKey : sensor + " (" + e.sensorKey + ")";
    add("传感器", sensor);
    add("网关", e.gateway);
    add("报警类型", alarmNameOf(e));
    if (e.alarmType == AlarmType::Offline) {
        add("超时阈值", format("%.0f 分钟", e.limit));
    } else if (e.alarmType) {
        add("阈值", format("%.2f", e.limit));
        add("当前值", format("%.2f", e.value));
    }
    add("开始时间", timestampText(e.start));
    add("结束时间", timestampText(e.end));
    addDuration();
    add("确认人", e.ackUser);
    add("备注", e.ackNote);
    return lines;
}

ChannelRequest channelRequest(const NotifyChannel& channel, std::span<const NotifyEvent> events, WallTime now) {
    return isRobot(channel.Type) ? robotRequest(channel, events, now) : webhookRequest(channel, events.front());
}

Status checkAnswer(const NotifyChannel& channel, long status, const std::string& body) {
    if (status < 200 || status > 299) {
        std::string text = format("HTTP status %d", status);
        if (!body.empty()) text += ": " + excerpt(body);
        return Error{text};
    }
    if (!isRobot(channel.Type)) return {};
    auto answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) return Error{"the answer is not a JSON object: " + excerpt(body), ErrorKind::Parse};
    std::string codeKey = "errcode", messageKey = "errmsg";
    if (channel.Type == "feishu") {
        // Older answers carry only StatusCode and StatusMessage.
        bool legacy = !answer.contains("code") && answer.contains("StatusCode");
        codeKey = legacy ? "StatusCode" : "code";
        messageKey = legacy ? "StatusMessage" : "msg";
    }
    auto code = answer.find(codeKey);
    if (code == answer.end() || !code->is_number_integer())
        return Error{format("the answer has no %s: %s", codeKey, excerpt(body)), ErrorKind::Parse};
    if (code->get<long long>() == 0) return {};
    auto message = answer.find(messageKey);
    std::string text = message != answer.end() && message->is_string() ? message->get<std::string>() : "";
    return Error{format("%s %d: %s", codeKey, code->get<long long>(), excerpt(text))};
}

std::string redactedUrl(const std::string& url) {
    std::string_view rest = url, scheme;
    if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
        scheme = rest.substr(0, sep + 3);
        rest.remove_prefix(sep + 3);
    }
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view hostPort = authority.substr(authority.rfind('@') + 1);  // npos + 1 is 0
    bool more = end != std::string_view::npos;
    // A password holding "/" leaves its tail where the host should be; what is not
    // plainly host[:port] is not shown.
    if (!isHostPort(hostPort)) return std::string(scheme) + "…";
    return std::string(scheme) + std::string(hostPort) + (more ? "/…" : "");
}

Result<HttpAnswer> post(const HttpPost& request, const PostOptions& options, std::stop_token stop) {
    std::vector<std::string> lines = request.headers;
    if (std::none_of(lines.begin(), lines.end(), [](auto& h) { return startsWithNoCase(h, "content-type:"); }))
        lines.push_back(jsonContentType);
    // curl would otherwise wait up to a second for "100 Continue" before a body over 1 KB.
    lines.push_back("Expect:");
    auto headers = stringList(lines);
    if (!headers) return headers.error();
    HttpAnswer answer;
    char errbuf[CURL_ERROR_SIZE] = "";
    TransferLimits limits(options.connectTimeout, options.exchangeTimeout, stop);

    // Declared after everything it points to, so it is cleaned up first.
    EasyHandle curl = newEasyHandle();
    if (!curl) return Error{"out of memory", ErrorKind::OutOfMemory};
    CURL* c = curl.get();
    limits.attach(c);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    // A redirect answers as a failure: following it would carry the message, and a
    // signature made for this URL, to another place.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Not from the environment either: the service must behave the same under
    // systemd and when started from a shell, whose proxy would see every request.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);

    CURLcode rc = curl_easy_perform(c);
    if (limits.exceeded()) return *limits.exceeded();
    if (rc != CURLE_OK) return curlError(rc, errbuf);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

}  // namespace sensor
