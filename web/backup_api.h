// GET /api/backup: how the daily backups of the database fare, from memory.
#pragma once

#include "store/backup.h"
#include "web/http.h"

#include <functional>

namespace sensor {

// {"last_ok", "file", "last_error", "failed_at", "overdue"}: the time and path of the
// newest backup, the error of the last attempt and its time when it failed (else
// null), and whether a backup is overdue; times as "2026-12-16 03:00:02", local.
void handleBackup(const std::function<BackupOutcome()>& outcome, const HttpRequest& req, HttpResponse& res);

}  // namespace sensor
