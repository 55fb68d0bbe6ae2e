#include "store/store.h"

#include "store/record_chains.h"

namespace sensor {

// In the order they are made at the open: the chains' heads are loaded before the
// journal's readings are committed, and the rows left open are closed at the
// readings as committed.
struct Store::Parts {
    explicit Parts(std::unique_ptr<Database> d)
        : db(std::move(d)), chains(*db), readings(*db, chains), records(readings), alarmLog(*db, readings),
          outbox(*db, readings), history(*db, readings, chains) {}

    std::unique_ptr<Database> db;
    RecordChains chains;
    Readings readings;
    Records records;
    AlarmLog alarmLog;
    Outbox outbox;
    History history;
};

Store::Store(std::unique_ptr<Database> db) : parts_(std::make_unique<Parts>(std::move(db))) {}

Store::~Store() { close(); }

Result<std::unique_ptr<Store>> Store::open(const StoreOptions& options) {
    auto db = Database::open(options);
    if (!db) return db.error();
    return std::unique_ptr<Store>(new Store(std::move(db.value())));
}

void Store::close() {
    parts_->readings.close();
    parts_->db->closeReaders();
}

Readings& Store::readings() { return parts_->readings; }
AlarmLog& Store::alarmLog() { return parts_->alarmLog; }
Outbox& Store::outbox() { return parts_->outbox; }
Records& Store::records() { return parts_->records; }
History& Store::history() { return parts_->history; }

Status Store::backupInto(const std::string& path, std::stop_token stop) {
    parts_->readings.commit();
    return parts_->db->copyInto(path, stop);
}

}  // namespace sensor
