/*
 * Turns the BackupOutcome, fetched through the given function on each request, into a JSON object
 * and always answers 200. Absent times, an empty file path and an absent error each come out as
 * null.
 */
#include "web/backup_api.h"

#include "core/clock.h"
#include "core/json_out.h"
#include "web/respond.h"

namespace sensor {

void handleBackup(const std::function<BackupOutcome()>& outcome, const HttpRequest&, HttpResponse& res) {
    const BackupOutcome o = outcome();
    JsonWriter w;
    auto optional = [&](std::string_view key, const std::optional<std::string>& text) {
        if (text) w.key(key).string(*text);
        else w.key(key).null();
    };
    // A time becomes text through timestampText only when it is present.
    auto time = [](const std::optional<WallTime>& t) { return t ? std::optional(timestampText(*t)) : std::nullopt; };
    w.beginObject();
    optional("last_ok", time(o.lastOk));
    optional("file", o.file.empty() ? std::nullopt : std::optional(o.file));
    optional("last_error", o.lastError);
    optional("failed_at", time(o.failedAt));
    w.key("overdue").boolean(o.overdue);
    w.endObject();
    answerJson(res, 200, w.take());
}

}  // namespace sensor
