// What the channels say of an event: its title and its "label: value" lines, which
// the robots show and the mails of the events that have no mail of their own carry
// (the alarm mails share the labels), and a robot's whole message of one event or a
// digest of several. Chinese texts; pure functions.
#pragma once

#include "core/notify_event.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sensor {

// The labels of an event's lines.
namespace fieldLabel {
inline constexpr std::string_view sensor = "传感器";
inline constexpr std::string_view gateway = "网关";
inline constexpr std::string_view alarmType = "报警类型";
inline constexpr std::string_view timeout = "超时阈值";
inline constexpr std::string_view limit = "阈值";
inline constexpr std::string_view value = "当前值";
inline constexpr std::string_view start = "开始时间";
inline constexpr std::string_view end = "结束时间";
inline constexpr std::string_view duration = "持续时间";
inline constexpr std::string_view ackUser = "确认人";
inline constexpr std::string_view ackNote = "备注";
}  // namespace fieldLabel

// One line of a message: "label: value".
std::string fieldLine(std::string_view label, std::string_view value);

// The title and lines of an event as the robots show them: plain (no markup),
// fields that are empty left out.
std::string eventTitle(const NotifyEvent& e);
std::vector<std::string> eventLines(const NotifyEvent& e);

struct RobotMessage {
    std::string title;    // plain
    std::string content;  // at most 4096 bytes
    size_t carried = 0;
};

// The message for a robot of the type; events must not be empty. It carries
// events[0..carried), as many as fit 4096 bytes of content and at least one (cut
// when it alone is larger): one event as its title and lines, several as a digest
// of one line each. WeCom and DingTalk get markdown, in which the markup
// characters of names and notes are shown full-width; Feishu (any other type) gets
// plain text. The title, for DingTalk's notifications, is at most 64 bytes.
RobotMessage robotMessage(const std::string& type, std::span<const NotifyEvent> events);

}  // namespace sensor
