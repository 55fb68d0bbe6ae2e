// Composition of the alarm mails: texts, headers and transfer encodings. Pure
// functions, apart from the local time zone used by dateHeader.
#pragma once

#include "core/clock.h"
#include "core/error.h"
#include "core/format.h"
#include "core/vocabulary.h"

#include <string>
#include <string_view>
#include <vector>

namespace sensor {

// One mailbox: an optional display name and the address itself (local@domain).
struct MailAddress {
    std::string name;
    std::string address;
};

// Parses "addr@host", "Name <addr@host>" or "\"Quoted, Name\" <addr@host>".
Result<MailAddress> parseMailAddress(std::string_view text);

// The Date header value in local time, English names whatever the locale:
// "Fri, 07 Mar 2025 08:05:09 +0800".
std::string dateHeader(WallTime t);

// The value unchanged when it is ASCII; otherwise RFC 2047 encoded-words (UTF-8, Q
// encoding), each at most 75 characters, never splitting a character, folded onto
// continuation lines.
std::string encodeHeaderText(std::string_view value);

// The body in quoted-printable: CRLF line breaks, lines of at most 76 characters.
std::string quotedPrintable(std::string_view text);

struct MailMessage {
    MailAddress from;
    std::vector<MailAddress> to;  // every entry in configured order, duplicates kept
    std::string subject;
    std::string body;
    WallTime date;
};

// The whole message as it goes to the server: headers, a blank line and the body.
std::string composeMessage(const MailMessage& m);

// A body of lines: a blank line first, then each line with its line break.
std::string mailBody(const std::vector<std::string>& lines);

// The texts of the two alarm mails, which name the alarm type by its wire name.
std::string alarmSubject(const std::string& sensorKey, AlarmType alarmType);
std::string alarmBody(const std::string& sensorKey, AlarmType alarmType, double threshold, double currentValue,
                      const std::string& startText, const std::string& elapsed);
std::string offlineSubject(const std::string& sensorKey, const std::string& sensorName);
std::string offlineBody(const std::string& sensorKey, const std::string& sensorName, const std::string& startText,
                        const std::string& elapsed, long timeoutMinutes);

}  // namespace sensor
