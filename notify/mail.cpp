/*
 * Turns alarm, offline and other events into a Mail of subject, body and two log formats, and
 * sends it over SMTP. deliver parses the sender and every configured recipient before anything
 * goes out. Mailer::send reads the email settings at send time, skips when no SMTP host is set,
 * and counts and logs each real attempt. eventMail picks the offline, threshold or generic text
 * from the event's kind and alarm type.
 */
#include "notify/mail.h"

#include "core/format.h"
#include "core/log.h"
#include "notify/channel_texts.h"
#include "notify/message.h"

#include <algorithm>

namespace sensor {

namespace {

// Every address is checked before the server is contacted, so a bad entry stops
// the mail for everybody.
Status deliver(const EmailConfig& email, const MailOptions& options, const std::string& subject,
               const std::string& body, std::stop_token stop) {
    auto from = parseMailAddress(email.From);
    if (!from) return Error{"invalid sender: " + from.error().message};
    MailMessage m{from.value(), {}, subject, body, nowInstant().wall};
    std::vector<std::string> recipients;
    for (auto& entry : email.To) {
        auto to = parseMailAddress(entry);
        if (!to) return Error{"invalid recipient: " + to.error().message};
        // The envelope list drops repeats of the same address string, while the To header keeps
        // every entry: "a@x" and "Ops <a@x>" give one envelope recipient and two header mailboxes.
        if (std::find(recipients.begin(), recipients.end(), to->address) == recipients.end())
            recipients.push_back(to->address);
        m.to.push_back(std::move(to.value()));
    }
    if (recipients.empty()) return Error{"no recipients"};
    return smtpSend(email, options, m.from.address, recipients, composeMessage(m), stop);
}

}  // namespace

Status Mailer::send(const Mail& mail, const std::function<void()>& onAccepted, std::stop_token stop) {
    // Read on each send, so a settings change applies from the next mail on.
    const EmailConfig email = settings_();
    if (email.SMTPHost.empty()) {
        Error skipped{"邮件配置为空，跳过发送"};
        logLine(skipped.message);
        return skipped;
    }
    // A Status holds a value only on failure; the skip above counts in neither sent_ nor failed_.
    if (Status err = deliver(email, options_, mail.subject, mail.body, stop)) {
        ++failed_;
        logf(mail.failedFormat, *err);
        return err;
    }
    ++sent_;
    if (onAccepted) onAccepted();
    logf(mail.sentFormat, email.To.items);
    return {};
}

Mail alarmMail(const std::string& sensorKey, AlarmType alarmType, double threshold, double currentValue,
               const std::string& startText, std::chrono::nanoseconds elapsed) {
    return Mail{alarmSubject(sensorKey, alarmType),
                alarmBody(sensorKey, alarmType, threshold, currentValue, startText, elapsedText(elapsed)),
                "邮件发送失败: %v", "报警邮件已发送至 %v"};
}

Mail offlineMail(const std::string& sensorKey, const std::string& sensorName, const std::string& startText,
                 std::chrono::nanoseconds elapsed, NativeInt timeoutMinutes) {
    return Mail{offlineSubject(sensorKey, sensorName),
                offlineBody(sensorKey, sensorName, startText, elapsedText(elapsed), timeoutMinutes),
                "离线邮件发送失败: %v", "离线告警邮件已发送至 %v"};
}

Mail eventMail(const NotifyEvent& e) {
    const std::chrono::seconds elapsed(e.duration);
    // For an offline alarm the event's limit is passed on as the timeout in minutes.
    if (e.kind == EventKind::Alarm && e.alarmType == AlarmType::Offline)
        return offlineMail(e.sensorKey, e.sensorName, timestampText(e.start), elapsed, static_cast<NativeInt>(e.limit));
    // An alarm event without an alarm type falls through to the generic title-and-lines mail.
    if (e.kind == EventKind::Alarm && e.alarmType)
        return alarmMail(e.sensorKey, *e.alarmType, e.limit, e.value, timestampText(e.start), elapsed);
    return Mail{eventTitle(e), mailBody(eventLines(e)), "通知邮件发送失败: %v", "通知邮件已发送至 %v"};
}

}  // namespace sensor
