#include "kernel/common/observable/observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // nobody took it yet
  EXPECT_EQ(ch->Receive(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.Closed());  // still holds items
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(ch.ReceiveFor(1ms), std::nullopt);
}

TEST(Observable, EverySubscriberGetsEveryItemInOrder) {
  auto src = std::make_shared<Chan<int>>(0);
  Observable<int> obs(src);
  auto a = *obs.Subscribe();
  auto b = *obs.Subscribe();
  for (int i = 0; i < 50; ++i) src->Send(i);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(a.ReceiveFor(5s), i);
    EXPECT_EQ(b.ReceiveFor(5s), i);
  }
  obs.UnSubscribe(a);
  obs.UnSubscribe(b);
}

TEST(Observable, UnSubscribeClosesOnceAndIgnoresStrangers) {
  auto src = std::make_shared<Chan<int>>(0);
  Observable<int> obs(src);
  auto a = *obs.Subscribe();
  src->Send(7);  // returns once the fan-out took it; wait until it reached the queue
  for (int i = 0; i < 5000 && a.Len() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(a.Len(), 1u);
  obs.UnSubscribe(a);
  obs.UnSubscribe(a);                    // twice: nothing
  obs.UnSubscribe(Subscription<int>());  // never registered: nothing
  Observable<int> other(std::make_shared<Chan<int>>(0));
  obs.UnSubscribe(*other.Subscribe());
  EXPECT_EQ(a.ReceiveFor(5s), 7);  // what was buffered is still delivered
  EXPECT_EQ(a.ReceiveFor(5s), std::nullopt);
  EXPECT_TRUE(a.Closed());

  auto b = *obs.Subscribe();  // the observable goes on working
  src->Send(8);
  EXPECT_EQ(b.ReceiveFor(5s), 8);
  obs.UnSubscribe(b);
}

TEST(Observable, EndOfSourceClosesEverything) {
  auto src = std::make_shared<Chan<int>>(0);
  Observable<int> obs(src);
  auto a = *obs.Subscribe();
  src->Send(1);
  src->Close();
  EXPECT_EQ(obs.StopCh()->ReceiveFor(5s), std::nullopt);
  EXPECT_TRUE(obs.StopCh()->Closed());
  EXPECT_EQ(a.ReceiveFor(5s), 1);
  EXPECT_EQ(a.ReceiveFor(5s), std::nullopt);
  auto late = obs.Subscribe();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "observable is closed");
}

TEST(Observable, FullSubscriberHoldsUpTheFanOut) {
  auto src = std::make_shared<Chan<int>>(0);
  Observable<int> obs(src);
  auto slow = *obs.Subscribe();
  for (int i = 0; i < static_cast<int>(kSubscriberBuffer); ++i) src->Send(i);
  src->Send(200);  // taken by the fan-out, which now waits for room
  auto blocked = std::async(std::launch::async, [&] { src->Send(201); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  for (int i = 0; i <= 201; ++i) ASSERT_EQ(slow.ReceiveFor(5s), i);
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  obs.UnSubscribe(slow);
}

}  // namespace
}  // namespace zelk::observable
