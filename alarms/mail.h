// The two alarm mails: composed, sent over SMTP to every recipient of config.Email,
// and their outcome logged in exactly one line.
#pragma once

#include "alarms/smtp.h"
#include "core/clock.h"
#include "core/config.h"

#include <string>

// Replaces the transport settings (CA file, time limits); call before mails are sent.
void setMailOptions(MailOptions options);

// The threshold alarm mail. True only when the server accepted it; false when mail
// is switched off (no smtp_host) or the send failed.
[[nodiscard]] bool sendAlarmEmail(const std::string& sensorKey, const std::string& alarmType, double threshold,
                                  double currentValue, const Instant& startTime);

// The connection-loss mail, with the same outcome as sendAlarmEmail.
[[nodiscard]] bool sendOfflineAlarmEmail(const std::string& sensorKey, const std::string& sensorName,
                                         const Instant& startTime, NativeInt timeoutMinutes);
