/*
 * Builds the text of a mail as it goes to the SMTP server. Configured addresses are parsed and
 * checked against the RFC 5322 shapes of local part and domain. Non-ASCII names and subjects
 * become RFC 2047 Q-encoded words, and other names are quoted when they hold special characters.
 * The body becomes quoted-printable with CRLF breaks, and composeMessage joins headers and body.
 */
#include "notify/message.h"

#include "core/format.h"
#include "notify/channel_texts.h"

#include <algorithm>
#include <ctime>

namespace sensor {

namespace {

constexpr const char* hexDigits = "0123456789ABCDEF";

// Writes one byte as "=" and two upper-case hex digits, the escape used by both Q encoding and
// quoted-printable: byte 0x0A gives "=0A".
void appendHex(std::string& out, unsigned char b) {
    out += '=';
    out += hexDigits[b >> 4];
    out += hexDigits[b & 0x0F];
}

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// RFC 5322 atext: the characters of an unquoted local part, domain or name word.
bool isAtext(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Dot-separated runs of atext, no empty run.
bool isDotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '.') {
            // Reading s[i + 1] stays in range because the check above keeps a dot from being last;
            // "a..b" fails here.
            if (s[i + 1] == '.') return false;
        } else if (!isAtext(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

bool isQuotedString(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == '\\') {
            // A backslash escapes the next character, which must not be the closing quote: in
            // "ab\" the backslash would swallow the final quote, so the string is rejected.
            if (++i + 1 >= s.size()) return false;
        } else if (s[i] == '"') {
            return false;
        }
    }
    return true;
}

bool isDomainLiteral(std::string_view s) {
    if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
    for (size_t i = 1; i + 1 < s.size(); ++i)
        if (s[i] == '[' || s[i] == ']' || s[i] == '\\' || s[i] == ' ') return false;
    return true;
}

Status checkAddrSpec(std::string_view addr) {
    // The last @ splits the address, so a quoted local part may itself hold an @: in "a@b"@host
    // the local part is "a@b" and the domain is host.
    size_t at = addr.rfind('@');
    if (at == std::string_view::npos) return Error{format("missing @ in address %s", addr)};
    std::string_view local = addr.substr(0, at);
    std::string_view domain = addr.substr(at + 1);
    if (!isDotAtom(local) && !isQuotedString(local)) return Error{format("invalid local part in address %s", addr)};
    if (!isDotAtom(domain) && !isDomainLiteral(domain)) return Error{format("invalid domain in address %s", addr)};
    return {};
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The display name as written: a quoted string loses its quotes and escapes; a bare
// phrase may hold anything but the characters that delimit addresses.
Result<std::string> parseDisplayName(std::string_view raw) {
    if (raw.empty()) return std::string();
    if (raw.front() == '"') {
        if (!isQuotedString(raw)) return Error{format("unterminated quoted name %s", raw)};
        std::string name;
        for (size_t i = 1; i + 1 < raw.size(); ++i) {
            // Drops the backslash and keeps the character it escapes; isQuotedString already
            // ensured each backslash has a character before the closing quote.
            if (raw[i] == '\\') ++i;
            name += raw[i];
        }
        return name;
    }
    for (char c : raw)
        if (std::string_view("<>@,;:\"[]\\").find(c) != std::string_view::npos)
            return Error{format("invalid character in name %s", raw)};
    return std::string(raw);
}

// Length in bytes of the UTF-8 sequence that starts with lead; 1 for a stray byte.
size_t utf8Length(unsigned char lead) {
    // Lead bytes F0 to F7 start four-byte sequences, E0 to EF three-byte and C0 to DF two-byte; F8
    // and above, and continuation bytes 80 to BF, count as single stray bytes.
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Q encoding restricted to the characters that RFC 2047 allows inside a phrase, so
// the same words serve in Subject, From and To.
void appendQ(std::string& out, std::string_view chunk) {
    for (unsigned char c : chunk) {
        // Only letters, digits and ! * + - / pass through; a space becomes "_", and every other
        // byte, including "_", "=", "?" and each byte of a multi-byte character, becomes =XX.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
            c == '+' || c == '-' || c == '/')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '_';
        else
            appendHex(out, c);
    }
}

std::string nameText(const std::string& name) {
    if (!isAscii(name)) return encodeHeaderText(name);
    bool plain = true;
    for (unsigned char c : name)
        if (c != ' ' && !isAtext(c)) plain = false;
    if (plain) return name;
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

std::string mailboxText(const MailAddress& a) {
    if (a.name.empty()) return a.address;
    return nameText(a.name) + " <" + a.address + ">";
}

}  // namespace

Result<MailAddress> parseMailAddress(std::string_view text) {
    if (hasControl(text)) return Error{"control character in address"};
    std::string_view s = trim(text);
    if (s.empty()) return Error{"no address"};
    MailAddress result;
    std::string_view addr = s;
    // A trailing > marks the Name <addr> form, and the last < starts the address; without >, the
    // whole trimmed text must be a bare addr-spec.
    if (s.back() == '>') {
        size_t lt = s.rfind('<');
        if (lt == std::string_view::npos) return Error{format("missing < in address %s", s)};
        auto name = parseDisplayName(trim(s.substr(0, lt)));
        if (!name) return name.error();
        result.name = std::move(name.value());
        // Takes what lies strictly between < and >: for "Ann <a@b>", size 9 and lt 4, this is
        // substr(5, 9 - 4 - 2 = 3), which is "a@b".
        addr = s.substr(lt + 1, s.size() - lt - 2);
    }
    if (auto err = checkAddrSpec(addr)) return *err;
    result.address = std::string(addr);
    return result;
}

std::string dateHeader(WallTime t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    // to_time_t may round up; stepping back one second when it passed t truncates instead, so a
    // time 12.7 s into a minute shows second 12, not 13.
    if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
    std::tm tm{};
    localtime_r(&secs, &tm);
    // The offset comes from utcOffsetMinutes rather than tm and is split into hours and minutes:
    // -330 gives "-0530".
    long offset = utcOffsetMinutes(t);
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return format("%s, %02d %s %d %02d:%02d:%02d %s%02d%02d", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, std::string(1, sign), offset / 60,
                  offset % 60);
}

std::string encodeHeaderText(std::string_view value) {
    if (isAscii(value)) return std::string(value);
    constexpr std::string_view prefix = "=?UTF-8?Q?", suffix = "?=";
    // With the 10-character prefix and 2-character suffix, 63 characters remain for text, so seven
    // three-byte characters, nine encoded characters each, fill one word before flush starts the
    // next.
    constexpr size_t maxWord = 75;
    std::string out, word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += "\r\n ";
        out.append(prefix).append(word).append(suffix);
        word.clear();
    };
    for (size_t i = 0; i < value.size();) {
        // Encodes a whole character at a time so no word ends inside one; min keeps a truncated
        // final sequence within value.
        size_t n = std::min(utf8Length(static_cast<unsigned char>(value[i])), value.size() - i);
        std::string encoded;
        appendQ(encoded, value.substr(i, n));
        if (prefix.size() + word.size() + encoded.size() + suffix.size() > maxWord) flush();
        word += encoded;
        i += n;
    }
    flush();
    return out;
}

std::string quotedPrintable(std::string_view text) {
    constexpr size_t maxLine = 76;
    std::string out;
    size_t lineLen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\r\n";
            lineLen = 0;
            continue;
        }
        // A space or tab is literal only when more follows on its line; at a line end it is
        // escaped, so "a \n" becomes "a=20" then CRLF.
        bool lineEnds = i + 1 == text.size() || text[i + 1] == '\n';
        std::string token;
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnds))
            token = static_cast<char>(c);
        else
            appendHex(token, c);
        // A soft break "=" must fit on the line too, unless this token ends the line.
        size_t room = lineEnds ? maxLine : maxLine - 1;
        // An escape is never split across lines: the whole token moves to the next line after the
        // soft break.
        if (lineLen + token.size() > room) {
            out += "=\r\n";
            lineLen = 0;
        }
        out += token;
        lineLen += token.size();
    }
    return out;
}

std::string composeMessage(const MailMessage& m) {
    // Recipients go on continuation lines once a line would pass 78 characters.
    std::string to;
    for (size_t i = 0; i < m.to.size(); ++i) {
        std::string box = mailboxText(m.to[i]);
        if (i > 0) {
            size_t lineStart = to.rfind('\n');
            // The first line's column counts the 4 characters of "To: "; later lines count from
            // after the last line break, which includes the leading space of a continuation.
            size_t column = lineStart == std::string::npos ? 4 + to.size() : to.size() - lineStart - 1;
            // Adds 2 for ", " and measures the mailbox only up to its first CR, since an encoded
            // name may already be folded; if the line would pass 78, the comma ends it and the
            // mailbox starts a continuation line.
            to += column + 2 + std::min(box.find('\r'), box.size()) > 78 ? ",\r\n " : ", ";
        }
        to += box;
    }
    std::string msg;
    msg += "Mime-Version: 1.0\r\n";
    msg += "Date: " + dateHeader(m.date) + "\r\n";
    msg += "From: " + mailboxText(m.from) + "\r\n";
    msg += "To: " + to + "\r\n";
    msg += "Subject: " + encodeHeaderText(m.subject) + "\r\n";
    msg += "Content-Type: text/plain; charset=UTF-8\r\n";
    msg += "Content-Transfer-Encoding: quoted-printable\r\n";
    msg += "\r\n";
    msg += quotedPrintable(m.body);
    return msg;
}

std::string mailBody(const std::vector<std::string>& lines) {
    // The leading newline gives the blank first line: {"A", "B"} becomes "\nA\nB\n".
    std::string body = "\n";
    for (const std::string& line : lines) body += line + "\n";
    return body;
}

std::string alarmSubject(const std::string& sensorKey, AlarmType alarmType) {
    return format("[%s] %s - %s", typeInfo(alarmType).label, sensorKey, wireName(alarmType));
}

std::string alarmBody(const std::string& sensorKey, AlarmType alarmType, double threshold, double currentValue,
                      const std::string& startText, const std::string& elapsed) {
    return mailBody({fieldLine(fieldLabel::sensor, sensorKey), fieldLine(fieldLabel::alarmType, wireName(alarmType)),
                     fieldLine(fieldLabel::limit, format("%.2f", threshold)),
                     fieldLine(fieldLabel::value, format("%.2f", currentValue)), fieldLine(fieldLabel::start, startText),
                     fieldLine(fieldLabel::duration, elapsed)});
}

std::string offlineSubject(const std::string& sensorKey, const std::string& sensorName) {
    return format("[%s] %s - %s", typeInfo(AlarmType::Offline).label, sensorKey, sensorName);
}

std::string offlineBody(const std::string& sensorKey, const std::string& sensorName, const std::string& startText,
                        const std::string& elapsed, long timeoutMinutes) {
    // The offline body names the sensor as name (key) and gives the timeout in minutes instead of
    // a limit and a value.
    return mailBody({fieldLine(fieldLabel::sensor, sensorName + " (" + sensorKey + ")"),
                     fieldLine("状态", typeInfo(AlarmType::Offline).chineseName), fieldLine(fieldLabel::start, startText),
                     fieldLine("已持续", elapsed), fieldLine(fieldLabel::timeout, format("%d 分钟", timeoutMinutes))});
}

}  // namespace sensor
