// The uplink's queue of readings between the broker's acknowledgement and the
// newest taken: the hand-over from the database to live readings, the cursor, and
// what happens when the broker goes away or memory fills up.
#include "uplink/forward_queue.h"

#include <gtest/gtest.h>

using namespace sensor;

namespace {

StoredReading row(long long id, const std::string& key = "k") {
    return {id, key, "2025-03-07 08:00:" + std::to_string(10 + id % 50), 20.0 + id, 50.0};
}

JournalRecord reading(uint64_t seq, const std::string& key = "k") {
    return {seq, "g", key, "2025-03-07 09:00:" + std::to_string(10 + seq % 50), 30.0 + seq, 60.0};
}

// What take gives, as "row id" or "seq" numbers with the topic.
std::vector<std::string> taken(ForwardQueue& q, size_t limit = 100, size_t budget = 100) {
    std::vector<std::string> out;
    for (const ForwardItem& item : q.take(limit, budget))
        out.push_back((item.appended ? "seq" : "row") + std::to_string(item.number) + (item.live ? " state" : " backlog"));
    return out;
}

// Sends everything take gives as consecutive message ids from first; the items.
std::vector<ForwardItem> sendAll(ForwardQueue& q, int firstMid) {
    size_t budget = 1000;
    auto items = q.take(1000, budget);
    for (const ForwardItem& item : items) q.sent(item, firstMid++);
    return items;
}

// A queue made Live from cursor: the database held nothing beyond it.
ForwardQueue liveQueue(long long cursor, size_t capacity = 100) {
    ForwardQueue q(cursor, cursor, capacity);
    q.stored({}, true);
    q.stored({}, true);
    q.join(std::nullopt);
    return q;
}

}  // namespace

TEST(ForwardQueue, TheBacklogComesFirstThenTheReadingsTakenMeanwhileWithoutGapOrDuplicate) {
    ForwardQueue q(10, 10, 100);
    EXPECT_EQ(q.wanted(), (std::pair<long long, size_t>{10, 100}));
    q.appended(reading(50), true);  // left to the database while in backlog
    q.stored({row(11), row(12)}, true);
    ASSERT_EQ(q.mode(), ForwardQueue::Mode::Joining);
    q.appended(reading(60), true);
    q.appended(reading(61), true);
    // The commit of the store's queue stores 50 and the first reading taken while joining.
    q.committed({{50, 13}, {60, 14}});
    EXPECT_EQ(q.wanted()->first, 12);
    // Nothing taken while joining overtakes the rows still to be read.
    EXPECT_EQ(taken(q), (std::vector<std::string>{"row11 backlog", "row12 backlog"}));
    q.stored({row(13), row(14)}, true);  // 14 is reading 60, held already
    q.join(std::nullopt);
    ASSERT_EQ(q.mode(), ForwardQueue::Mode::Live);
    q.appended(reading(62), true);
    EXPECT_EQ(taken(q), (std::vector<std::string>{"row13 backlog", "seq60 backlog", "seq61 backlog", "seq62 state"}));
}

TEST(ForwardQueue, AJoinWhileAnOlderReadingStillWaitsForItsCommitGoesBackToTheDatabase) {
    ForwardQueue q(0, 0, 100);
    q.stored({}, true);
    q.appended(reading(70), true);
    q.stored({}, true);
    q.join(69);  // the commit found the database locked: 69 waits
    EXPECT_EQ(q.mode(), ForwardQueue::Mode::Backlog);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.wanted()->first, 0);
    // With none taken meanwhile, any reading still waiting is an older one.
    ForwardQueue r(0, 0, 100);
    r.stored({}, true);
    r.stored({}, true);
    r.join(5);
    EXPECT_EQ(r.mode(), ForwardQueue::Mode::Backlog);
}

TEST(ForwardQueue, TheCursorPassesOnlyReadingsAcknowledgedAndCommittedInOrder) {
    ForwardQueue q = liveQueue(20);
    for (uint64_t seq : {1, 2, 3, 4}) q.appended(reading(seq), true);
    sendAll(q, 1);
    EXPECT_TRUE(q.acked(1));
    EXPECT_TRUE(q.acked(3));
    EXPECT_FALSE(q.acked(99));
    EXPECT_EQ(q.advance(), std::nullopt) << "acknowledged, but not yet in the database";
    q.committed({{1, 21}, {2, 22}, {3, 23}, {4, 0}});  // 4 could not be stored
    EXPECT_EQ(q.advance(), 21) << "2 is not acknowledged";
    EXPECT_TRUE(q.acked(2));
    EXPECT_EQ(q.advance(), 23);
    EXPECT_TRUE(q.acked(4));
    EXPECT_EQ(q.advance(), std::nullopt) << "a reading without a row leaves the cursor where it is";
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.cursor(), 23);
}

TEST(ForwardQueue, ALostConnectionSendsWhatWasInFlightAgainInOrderAndNoLongerLive) {
    ForwardQueue q = liveQueue(0);
    for (uint64_t seq : {1, 2, 3}) q.appended(reading(seq), true);
    sendAll(q, 1);
    EXPECT_TRUE(q.acked(1));
    q.connectionLost();
    EXPECT_FALSE(q.acked(2)) << "the message ids of the old connection name nothing";
    EXPECT_EQ(taken(q), (std::vector<std::string>{"seq2 backlog", "seq3 backlog"}));
    q.appended(reading(4), false);
    EXPECT_EQ(taken(q), (std::vector<std::string>{"seq4 backlog"}));
    q.appended(reading(5), true);
    EXPECT_EQ(taken(q), (std::vector<std::string>{"seq5 state"}));
}

TEST(ForwardQueue, AFullQueueFallsBackToTheDatabaseAfterItsCommittedReadings) {
    ForwardQueue q = liveQueue(20, 3);
    for (uint64_t seq : {1, 2, 3}) q.appended(reading(seq), false);
    sendAll(q, 1);
    q.committed({{1, 21}, {2, 22}});
    q.appended(reading(4), false);  // no room: 3 and 4 are read from the database later
    EXPECT_EQ(q.mode(), ForwardQueue::Mode::Backlog);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.wanted(), (std::pair<long long, size_t>{22, 1}));
    EXPECT_FALSE(q.acked(1)) << "what moves goes again";
    EXPECT_EQ(taken(q), (std::vector<std::string>{"row21 backlog", "row22 backlog"}));
    q.committed({{3, 23}, {4, 24}});
    EXPECT_EQ(q.waiting(), 4) << "two in memory, two left in the database";
}

TEST(ForwardQueue, TheBacklogBudgetHoldsBackLaterReadingsToo) {
    ForwardQueue q(0, 0, 100);
    q.stored({row(1), row(2), row(3)}, true);
    q.stored({}, true);
    q.join(std::nullopt);
    q.appended(reading(9), true);
    EXPECT_EQ(taken(q, 100, 2), (std::vector<std::string>{"row1 backlog", "row2 backlog"}));
    EXPECT_EQ(taken(q, 100, 0), std::vector<std::string>{});
    EXPECT_EQ(taken(q, 1, 5), (std::vector<std::string>{"row3 backlog"}));
    EXPECT_EQ(taken(q, 100, 0), (std::vector<std::string>{"seq9 state"}));
}
