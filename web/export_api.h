// The CSV export of one sensor's readings for a range of calendar days, for
// auditors and spreadsheet programs.
#pragma once

#include "core/config_store.h"
#include "store/history.h"
#include "web/http.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sensor {

// How many exports may stream at once, from one client address and in all. Each
// streams for as long as its client reads, and reads the database page by page on
// the server's workers meanwhile.
struct ExportLimits {
    unsigned perClient = 2;
    unsigned total = 4;
};

// The exports under way, counted by client address. Copies share the counts;
// called from every worker.
class ExportSlots {
public:
    struct Counts;

    // One export's place, given back when it is destroyed.
    class Slot {
    public:
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        friend class ExportSlots;
        Slot(std::shared_ptr<Counts> counts, std::string client);
        std::shared_ptr<Counts> counts_;  // empty once moved from
        std::string client_;
    };

    explicit ExportSlots(ExportLimits limits = {});

    // A place for an export of the client; nothing when the client or the server is
    // at its limit.
    std::optional<Slot> take(const std::string& client);

private:
    std::shared_ptr<Counts> counts_;
};

// GET /api/export?sensor_key=K&from=YYYY-MM-DD&to=YYYY-MM-DD: the readings of the
// days from to to (local days, both included, at most maxRequestDays), streamed a
// page at a time. Each export holds a place in slots for its client address (clientAddress), from
// before its first page until its body has ended or its connection is gone; when
// there is none it answers 429 with Retry-After. docs/api.md describes the columns.
void handleExport(const ConfigStore& config, History& history, ExportSlots& slots, const HttpRequest& req,
                  HttpResponse& res);

// The Content-Disposition value that offers fileName for saving: the name as
// UTF-8 in filename* and an ASCII stand-in in filename, with the characters that
// are unsafe in a file name or a header replaced by "_" in both.
std::string attachmentDisposition(std::string_view fileName);

}  // namespace sensor
