#include "notify/channel_texts.h"

#include "core/format.h"
#include "notify/plain_text.h"

namespace sensor {

namespace {

// WeCom refuses markdown content beyond 4096 bytes. DingTalk's markdown text and
// Feishu's whole body (20 KB) may be longer, but one rule serves all three and a
// digest of this size is as much as a chat shows at a glance.
constexpr size_t contentLimit = 4096;
// DingTalk's title only names the message in notifications and the chat list;
// 64 bytes stays within its limit of 64 characters.
constexpr size_t titleLimit = 64;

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

}  // namespace

std::string fieldLine(std::string_view label, std::string_view value) {
    return std::string(label) + ": " + std::string(value);
}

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
        if (!value.empty()) lines.push_back(fieldLine(label, value));
    };
    auto addDuration = [&] {
        if (e.start) add(fieldLabel::duration, elapsedText(std::chrono::seconds(e.duration)));
    };
    if (e.kind == EventKind::Downtime) {
        add(kindInfo(e.kind).label, downtimeSpan(e));
        addDuration();
        return lines;
    }
    std::string sensor = e.sensorName;
    if (!e.sensorKey.empty()) sensor = sensor.empty() ? e.sensorKey : sensor + " (" + e.sensorKey + ")";
    add(fieldLabel::sensor, sensor);
    add(fieldLabel::gateway, e.gateway);
    add(fieldLabel::alarmType, alarmNameOf(e));
    if (e.alarmType == AlarmType::Offline) {
        add(fieldLabel::timeout, format("%.0f 分钟", e.limit));
    } else if (e.alarmType) {
        add(fieldLabel::limit, format("%.2f", e.limit));
        add(fieldLabel::value, format("%.2f", e.value));
    }
    add(fieldLabel::start, timestampText(e.start));
    add(fieldLabel::end, timestampText(e.end));
    addDuration();
    add(fieldLabel::ackUser, e.ackUser);
    add(fieldLabel::ackNote, e.ackNote);
    return lines;
}

RobotMessage robotMessage(const std::string& type, std::span<const NotifyEvent> events) {
    const Layout layout = layoutOf(type);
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

}  // namespace sensor
