/*
 * Builds the HTTP POST for a notification channel and judges its answer. channelRequest chooses by
 * type: wecom, dingtalk and feishu get a message laid out by robotMessage and wrapped in that
 * robot's JSON shape, and any other type gets eventJson of the first event. A non-empty Secret
 * adds an HMAC-SHA256 signature, which for the robots is bound to now. checkAnswer first requires
 * a 2xx status, then for robots parses the body and accepts only an integer code of 0 under the
 * key that robot uses.
 */
#include "notify/channel_protocol.h"

#include "core/format.h"
#include "core/json_out.h"
#include "notify/channel_texts.h"
#include "notify/plain_text.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>

namespace sensor {

namespace {

bool isRobot(const std::string& type) { return type == "wecom" || type == "dingtalk" || type == "feishu"; }

// Returns the raw digest bytes, 32 for SHA-256, which callers encode with base64 or lowerHex.
std::string hmacSha256(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string base64(std::string_view bytes) {
    // Sized for padded output: 5 bytes give 4*((5+2)/3)+1 = 9, and the resize to the returned
    // count drops the NUL.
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
        // Each byte is passed as unsigned char, so bytes above 127 never reach isalnum as
        // negatives. Base64's +, / and = come out as %2B, %2F and %3D.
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
    // unit only selects the duration type: seconds for Feishu, milliseconds for DingTalk.
    return std::chrono::duration_cast<decltype(unit)>(t.time_since_epoch()).count();
}

ChannelRequest robotRequest(const NotifyChannel& channel, std::span<const NotifyEvent> events, WallTime now) {
    RobotMessage m = robotMessage(channel.Type, events);
    ChannelRequest r;
    // carried is how many of events, counted from the front, this one message covers.
    r.carried = m.carried;
    r.post.url = channel.Url;
    r.post.headers = {jsonContentType};
    JsonWriter w;
    w.beginObject();
    if (channel.Type == "feishu") {
        if (!channel.Secret.empty()) {
            std::string timestamp = std::to_string(unixTime(now, std::chrono::seconds{}));
            w.key("timestamp").string(timestamp);
            // Feishu's HMAC key is the timestamp, a newline and the secret, over an empty message;
            // the sign travels in the body beside the timestamp.
            w.key("sign").string(base64(hmacSha256(timestamp + "\n" + channel.Secret, "")));
        }
        w.key("msg_type").string("text");
        w.key("content").beginObject().key("text").string(m.content).endObject();
    } else {
        w.key("msgtype").string("markdown");
        w.key("markdown").beginObject();
        // DingTalk's markdown takes a title beside the text; WeCom's takes only content.
        if (channel.Type == "dingtalk") w.key("title").string(m.title).key("text").string(m.content);
        else w.key("content").string(m.content);
        w.endObject();
        if (channel.Type == "dingtalk" && !channel.Secret.empty()) {
            std::string timestamp = std::to_string(unixTime(now, std::chrono::milliseconds{}));
            // DingTalk signs timestamp, newline and secret with the secret as key, and carries
            // both values in the query string.
            std::string sign = base64(hmacSha256(channel.Secret, timestamp + "\n" + channel.Secret));
            // Joins with & when the configured URL already has a query.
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

}  // namespace

ChannelRequest channelRequest(const NotifyChannel& channel, std::span<const NotifyEvent> events, WallTime now) {
    // A webhook uses only the first event, so carried keeps its default of 1.
    return isRobot(channel.Type) ? robotRequest(channel, events, now) : webhookRequest(channel, events.front());
}

Status checkAnswer(const NotifyChannel& channel, long status, const std::string& body) {
    // Any non-2xx status fails, with a one-line excerpt of the body when there is one.
    if (status < 200 || status > 299) {
        std::string text = format("HTTP status %d", status);
        if (!body.empty()) text += ": " + excerpt(body);
        return Error{text};
    }
    if (!isRobot(channel.Type)) return {};
    // Without exceptions, a malformed body parses to a discarded value, which is_object rejects.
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
    // A missing or non-integer code is a Parse error rather than a rejection, so {"errcode":"0"}
    // fails here.
    if (code == answer.end() || !code->is_number_integer())
        return Error{format("the answer has no %s: %s", codeKey, excerpt(body)), ErrorKind::Parse};
    if (code->get<long long>() == 0) return {};
    auto message = answer.find(messageKey);
    // A missing or non-string message still yields the error, with an empty text after the code.
    std::string text = message != answer.end() && message->is_string() ? message->get<std::string>() : "";
    return Error{format("%s %d: %s", codeKey, code->get<long long>(), excerpt(text))};
}

}  // namespace sensor
