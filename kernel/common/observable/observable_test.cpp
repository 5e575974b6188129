/*
 * Exercises Chan directly, and Observable from end to end: a test pushes into a Ring, the fan-out
 * thread pops each item and offers it to the subscribers' queues, and the test reads those queues.
 * Subscribing has to come before pushing, since an item popped while nobody is registered is gone.
 * Reads behind the fan-out mostly carry a timeout, so a lost item fails the test instead of
 * hanging it.
 */
#include "kernel/common/observable/observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zelk::observable {
namespace {

using namespace std::chrono_literals;

TEST(Chan, UnbufferedSendWaitsForTheReceiver) {
  auto ch = std::make_shared<Chan<int>>(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch->Send(1);
    sent = true;
  });
  // The pause can't cause a false failure: if the sender has not started yet, the check still
  // holds and Receive waits for it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // nobody took it yet
  EXPECT_EQ(ch->Receive(), 1);
  // Receive may return before the sender thread has stored the flag, so the flag is read only
  // after the join.
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  ch.Close();
  // Two of three places are taken, so this refusal comes from the close and not from a full queue.
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.Closed());  // still holds items
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(ch.ReceiveFor(1ms), std::nullopt);
}

TEST(Observable, EverySubscriberGetsEveryItemInOrder) {
  auto src = std::make_shared<Ring<int>>(1024);
  Observable<int> obs(src);
  auto a = *obs.Subscribe();
  auto b = *obs.Subscribe();
  // 50 items fit both the ring and each subscriber's queue of 200, so nothing may be dropped
  // however late the reads are.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(src->TryPush(i));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(a.ReceiveFor(5s), i);
    EXPECT_EQ(b.ReceiveFor(5s), i);
  }
  obs.UnSubscribe(a);
  obs.UnSubscribe(b);
}

TEST(Observable, UnSubscribeClosesOnceAndIgnoresStrangers) {
  auto src = std::make_shared<Ring<int>>(1024);
  Observable<int> obs(src);
  auto a = *obs.Subscribe();
  ASSERT_TRUE(src->TryPush(7));  // wait until the fan-out has put it into the queue
  for (int i = 0; i < 5000 && a.Len() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(a.Len(), 1u);
  EXPECT_TRUE(obs.UnSubscribe(a));
  EXPECT_FALSE(obs.UnSubscribe(a));                    // twice: nothing
  EXPECT_FALSE(obs.UnSubscribe(Subscription<int>()));  // never registered: nothing
  Observable<int> other(std::make_shared<Ring<int>>(4));
  // Subscriptions are looked up by the address of their queue, so one registered with another
  // observable finds no match here.
  EXPECT_FALSE(obs.UnSubscribe(*other.Subscribe()));
  EXPECT_EQ(a.ReceiveFor(5s), 7);  // what was buffered is still delivered
  EXPECT_EQ(a.ReceiveFor(5s), std::nullopt);
  EXPECT_TRUE(a.Closed());

  auto b = *obs.Subscribe();  // the observable goes on working
  ASSERT_TRUE(src->TryPush(8));
  EXPECT_EQ(b.ReceiveFor(5s), 8);
  obs.UnSubscribe(b);
}

TEST(Observable, EndOfSourceClosesEverything) {
  auto src = std::make_shared<Ring<int>>(1024);
  Observable<int> obs(src);
  auto a = *obs.Subscribe();
  ASSERT_TRUE(src->TryPush(1));
  src->Close();
  EXPECT_EQ(obs.StopCh()->ReceiveFor(5s), std::nullopt);
  // A timeout would also have given nullopt; this tells the end apart from it. The stop channel
  // closes last, under the lock that Subscribe takes, so the late subscription below must fail.
  EXPECT_TRUE(obs.StopCh()->Closed());
  EXPECT_EQ(a.ReceiveFor(5s), 1);
  EXPECT_EQ(a.ReceiveFor(5s), std::nullopt);
  auto late = obs.Subscribe();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "observable is closed");
}

TEST(Observable, AFullSubscriberLosesItemsAndHoldsUpNobody) {
  auto src = std::make_shared<Ring<int>>(1024);
  Observable<int> obs(src);
  auto stalled = *obs.Subscribe();
  auto live = *obs.Subscribe();
  constexpr int kItems = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(src->TryPush(i));
    // Waiting for each item keeps this queue nearly empty, so only the stalled one overflows: 1000
    // - 200 = 800 lost.
    ASSERT_EQ(live.ReceiveFor(5s), i);  // the other subscriber goes on getting everything
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The fan-out adds to the count after offering the item to everyone, so the last loss may show
  // slightly after the live subscriber's read.
  for (int i = 0; i < 5000 && obs.Dropped() < kItems - kSubscriberBuffer; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(obs.Dropped(), kItems - kSubscriberBuffer);
  // A full queue refuses the newcomer and keeps what it has, so the oldest items, 0 to 199,
  // remain.
  for (int i = 0; i < static_cast<int>(kSubscriberBuffer); ++i) ASSERT_EQ(stalled.TryReceive(), i);
  EXPECT_EQ(stalled.TryReceive(), std::nullopt);
  obs.UnSubscribe(stalled);
  obs.UnSubscribe(live);
}

TEST(Chan, TrySendNeverWaits) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_TRUE(ch.TrySend(4));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 4);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(Chan<int>(0).TrySend(1)) << "a hand-over has no room without a receiver";
}

}  // namespace
}  // namespace zelk::observable
