#include "queues/Queue.h"

#include <gtest/gtest.h>

#include <string>

#include "TestFiles.h"
#include "base/Exception.h"
#include "queues/Reservation.h"
#include "FakeWaiter.h"

namespace pyrelle {
namespace {

TEST(Queue, RanksFollowArrivalAndCloseGapsOnRemove) {
    Queue q;
    q.add(5);
    q.add(9);
    q.add(5);  // a second entry of the same number
    q.add(3);
    EXPECT_EQ(0, q.getRank(5));
    EXPECT_EQ(1, q.getRank(9));
    EXPECT_EQ(3, q.getRank(3));
    EXPECT_EQ(Queue::NOT_QUEUED, q.getRank(4));
    EXPECT_EQ(1000, q.getRank(4));

    q.remove(5);  // only the first
    EXPECT_EQ(0, q.getRank(9));
    EXPECT_EQ(1, q.getRank(5));
    EXPECT_EQ(2, q.getRank(3));
    q.remove(42);  // absent: nothing changes
    EXPECT_EQ(3, q.size());
    q.remove(9);
    q.remove(5);
    q.remove(3);
    EXPECT_EQ(0, q.size());
    EXPECT_EQ(Queue::NOT_QUEUED, q.getRank(3));
}

TEST(Queue, HoldsAThousandAndRefusesMore) {
    Queue q;
    for (int i = 1; i <= 1000; i++) q.add(i);
    EXPECT_EQ(999, q.getRank(1000));
    EXPECT_EQ("too many users at the same time", thrownMessage([&] { q.add(1001); }));
    EXPECT_EQ(1000, q.size());
    // A freed place can be taken again.
    q.remove(1);
    q.add(1001);
    EXPECT_EQ(999, q.getRank(1001));
}

// waitForService: the hints and the result as the rank improves.
TEST(WaitForService, AtTheHeadNoWaitAndNoHint) {
    Queue q;
    q.add(4);
    FakeWaiter w(4);
    EXPECT_EQ(0, waitForService(w, q, 0, 4));
    EXPECT_TRUE(w.getHints().empty());
    EXPECT_EQ(0, w.passes);
}

TEST(WaitForService, HintsEachImprovementAndEndsAtTheAcceptableRank) {
    Queue q;
    for (int n : {1, 2, 3, 4}) q.add(n);
    FakeWaiter w(4);
    // Every second pass the head leaves; in between nothing moves.
    w.onPass = [&](int pass) {
        if (pass % 2 == 0) q.remove(pass / 2);
    };
    EXPECT_EQ(0, waitForService(w, q, 0, 4));
    EXPECT_EQ((std::vector<std::string>{"rank 3", "rank 2", "rank 1"}), w.getHints());
    EXPECT_EQ(6, w.passes);
}

TEST(WaitForService, EveryRoundOfTheWaitIsReportedAfterItsRankHint) {
    Queue q;
    for (int n : {1, 2, 3}) q.add(n);
    FakeWaiter w(3);
    w.onPass = [&](int pass) {
        if (pass != 2) q.remove(pass == 1 ? 1 : 2);
    };
    EXPECT_EQ(0, waitForService(w, q, 0, 3));
    EXPECT_EQ((std::vector<std::string>{"3 after 1 hints", "3 after 2 hints", "3 after 2 hints"}), w.getRounds());
    // A number served at once waits no round.
    FakeWaiter head(3);
    EXPECT_EQ(0, waitForService(head, q, 0, 3));
    EXPECT_TRUE(head.getRounds().empty());
}

TEST(WaitForService, ARankBelowTheLimitIsEnough) {
    // The session queue: maxRank is the open-session limit minus one.
    Queue q;
    for (int n : {1, 2, 3, 4}) q.add(n);
    FakeWaiter w(4);
    w.onPass = [&](int) { q.remove(1); };
    EXPECT_EQ(0, waitForService(w, q, 2, 4));
    EXPECT_EQ((std::vector<std::string>{"rank 1"}), w.getHints());
    EXPECT_EQ(1, w.passes);
}

TEST(WaitForService, CancelEndsTheWait) {
    Queue q;
    q.add(1);
    q.add(2);
    FakeWaiter w(2);
    w.cancelAtPass = 3;
    w.cancelCode = 9;
    EXPECT_EQ(9, waitForService(w, q, 0, 2));
    EXPECT_EQ(3, w.passes);
    EXPECT_EQ((std::vector<std::string>{"rank 1"}), w.getHints());
    EXPECT_EQ(1, q.getRank(2));  // leaving the queue is the caller's part
}

TEST(WaitForService, CancelInThePassThatServesStillCancels) {
    Queue q;
    q.add(1);
    q.add(2);
    FakeWaiter w(2);
    w.cancelAtPass = 1;
    w.onPass = [&](int) { q.remove(1); };
    EXPECT_EQ(7, waitForService(w, q, 0, 2));
}

}  // namespace
}  // namespace pyrelle
