// The two alarm mails: composed, sent over SMTP to every recipient of the email
// settings, and their outcome logged in exactly one line.
#pragma once

#include "alarms/smtp.h"
#include "core/clock.h"
#include "core/config.h"

#include <functional>
#include <string>

namespace sensor {

class Mailer {
public:
    // settings gives the email block of the configuration in force when a mail goes.
    explicit Mailer(std::function<EmailConfig()> settings, MailOptions options = {})
        : settings_(std::move(settings)), options_(std::move(options)) {}

    // Replaces the transport settings (CA file, time limits); call before mails are sent.
    void setOptions(MailOptions options) { options_ = std::move(options); }

    // The threshold alarm mail. True only when the server accepted it; false when mail
    // is switched off (no smtp_host) or the send failed.
    [[nodiscard]] bool sendAlarmEmail(const std::string& sensorKey, const std::string& alarmType, double threshold,
                                      double currentValue, const Instant& startTime);

    // The connection-loss mail, with the same outcome as sendAlarmEmail.
    [[nodiscard]] bool sendOfflineAlarmEmail(const std::string& sensorKey, const std::string& sensorName,
                                             const Instant& startTime, NativeInt timeoutMinutes);

private:
    bool sendMail(const std::string& subject, const std::string& body, std::string_view failedFormat,
                  std::string_view sentFormat);

    std::function<EmailConfig()> settings_;
    MailOptions options_;
};

}  // namespace sensor
