// The two alarm mails: composed when the alarm is decided, sent over SMTP to every
// recipient of the email settings in force when they go, and their outcome logged
// in exactly one line.
#pragma once

#include "notify/smtp.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/notify_event.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace sensor {

// One composed mail and the two log formats of its outcome (%v: the error, or the
// "to" list).
struct Mail {
    std::string subject;
    std::string body;
    std::string_view failedFormat;
    std::string_view sentFormat;
};

// The threshold alarm mail of an excursion that began at startText and has lasted elapsed.
Mail alarmMail(const std::string& sensorKey, AlarmType alarmType, double threshold, double currentValue,
               const std::string& startText, std::chrono::nanoseconds elapsed);
// The connection-loss mail of an episode that began at startText and has lasted elapsed.
Mail offlineMail(const std::string& sensorKey, const std::string& sensorName, const std::string& startText,
                 std::chrono::nanoseconds elapsed, NativeInt timeoutMinutes);
// The mail of an event: an alarm's own mail above, any other event's title and lines.
Mail eventMail(const NotifyEvent& e);

class Mailer {
public:
    // settings gives the email block of the configuration in force when a mail goes.
    explicit Mailer(std::function<EmailConfig()> settings, MailOptions options = {})
        : settings_(std::move(settings)), options_(std::move(options)) {}

    // Sends the mail and logs the outcome. Empty only when the server accepted it;
    // else why not: mail is switched off (no smtp_host), or the send failed, with the
    // server's reply or curl's cause in the message. onAccepted runs between the
    // acceptance and its log line. A stop request breaks the send off.
    Status send(const Mail& mail, const std::function<void()>& onAccepted = {}, std::stop_token stop = {});

    // Mails the server accepted, and sends that failed, since start (skipped ones count in neither).
    uint64_t sent() const { return sent_; }
    uint64_t failed() const { return failed_; }

private:
    std::function<EmailConfig()> settings_;
    MailOptions options_;
    std::atomic<uint64_t> sent_ = 0;
    std::atomic<uint64_t> failed_ = 0;
};

}  // namespace sensor
