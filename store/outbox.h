// The notification outbox: each event decided (notify_event), with one delivery per
// channel that carries it (notify_delivery), sent by the sender and the uplink.
//
// Threads: every member function may be called from any thread. An event is queued
// under the readings' queue lock alone, behind the row it names; an attempt's outcome
// is written at once, on the writer connection under its lock. A query reads on a
// reader connection, the queue committed first only while statements or audit rows
// wait in it.
#pragma once

#include "core/error.h"
#include "core/notify_event.h"
#include "store/alarm_log.h"
#include "store/database.h"
#include "store/readings.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace sensor {

// One delivery of the outbox: an event for one channel.
struct Delivery {
    long long id = 0;
    std::string channel;
    NotifyEvent event;
    std::string created;  // when the event was decided, as stored
    long long attempts = 0;
};

enum class DeliveryOutcome { Sent, Failed, GivenUp };

class Outbox {
public:
    Outbox(Database& db, Readings& readings) : db_(db), readings_(readings) {}
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Queues the event like an alarm row, behind the row it names (alarm, whose id it
    // takes at the commit; nullptr for none), with one delivery per channel named;
    // with none it is recorded only.
    void queueEvent(const NotifyEvent& event, const AlarmRowRef& alarm, const std::vector<std::string>& channels);
    // The channel's deliveries still waiting, oldest first, at most limit.
    Result<std::vector<Delivery>> waiting(const std::string& channel, size_t limit);
    // Records one attempt at the deliveries: sent at time, failed (tried again
    // later) or given up, with the error.
    Status recordAttempt(const std::vector<long long>& ids, DeliveryOutcome outcome, const std::string& time,
                         const std::string& error = {});
    // Deliveries waiting, per channel name, as committed (the queue is left to the writer).
    Result<std::vector<std::pair<std::string, long long>>> waitingPerChannel();

private:
    Database& db_;
    Readings& readings_;
};

}  // namespace sensor
