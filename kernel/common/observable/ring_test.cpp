#include "kernel/common/observable/ring.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zelk::observable {
namespace {

using namespace std::chrono_literals;

TEST(Ring, FullRefusesAtOnceAndFreesAsItDrains) {
  Ring<std::string> ring(3);  // rounded up to 4
  ASSERT_EQ(ring.Capacity(), 4u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.TryPush(std::to_string(i)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring.TryPush("full"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(ring.TryPop(), "0");
  EXPECT_TRUE(ring.TryPush("4"));
  for (const char* want : {"1", "2", "3", "4"}) EXPECT_EQ(ring.Pop(), want);
  EXPECT_EQ(ring.TryPop(), std::nullopt);
}

TEST(Ring, ItemsLeftInARingAreDestroyedWithIt) {
  // Strings too long for their own buffer: the leak check of the sanitizer build finds any the
  // ring forgets, and the wrapped positions test the cells' sequence numbers past the first lap.
  Ring<std::string> ring(4);
  for (int lap = 0; lap < 3; ++lap) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring.TryPush(std::string(100, static_cast<char>('a' + i))));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ring.TryPop(), std::string(100, static_cast<char>('a' + i)));
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.TryPush(std::string(100, 'x')));
  EXPECT_FALSE(ring.TryPush("full"));
}

// ThreadSanitizer's calloc writes the whole block.
#if !defined(__has_feature) || !__has_feature(thread_sanitizer)
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(Ring, ANewRingHoldsNoneOfItsCellsResident) {
  // 40 MiB of cells, of which only those the items reach become resident (AddressSanitizer's
  // shadow of the block is an eighth of it).
  const long before = ResidentBytes();
  Ring<std::string> ring(1 << 20);
  const long grown = ResidentBytes() - before;
  EXPECT_LT(grown, 8l << 20) << grown << " bytes resident";
  ASSERT_TRUE(ring.TryPush("one"));
  EXPECT_EQ(ring.TryPop(), "one");
}
#endif

TEST(Ring, CloseDrainsThenEnds) {
  Ring<int> ring(8);
  ASSERT_TRUE(ring.TryPush(1));
  ring.Close();
  EXPECT_FALSE(ring.TryPush(2));
  EXPECT_FALSE(ring.Ended());
  EXPECT_EQ(ring.Pop(), 1);
  EXPECT_EQ(ring.Pop(), std::nullopt);
  EXPECT_TRUE(ring.Ended());
}

TEST(Ring, PopForTimesOutAndWakesForAPush) {
  Ring<int> ring(8);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ring.PopFor(20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    ring.TryPush(7);
  });
  EXPECT_EQ(ring.PopFor(10s), 7);
  late.join();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    ring.Close();
  });
  EXPECT_EQ(ring.Pop(), std::nullopt);  // woken by the close
  closer.join();
}

// Producers that retry refused pushes: the one consumer gets every item once, and each
// producer's items in the order it pushed them.
TEST(Ring, ManyProducersOneConsumer) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 50000;
  Ring<int> ring(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ring, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        while (!ring.TryPush(p * kPerProducer + i)) std::this_thread::yield();
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kPerProducer; ++n) {
    auto item = ring.PopFor(10s);
    ASSERT_TRUE(item.has_value()) << n;
    const int p = *item / kPerProducer;
    ASSERT_EQ(*item % kPerProducer, next[p]) << "producer " << p;
    ++next[p];
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(ring.TryPop(), std::nullopt);
}

// A trickle: items a few milliseconds apart, each taken before the next is pushed. A consumer
// without a gather interval sleeps after each and is woken for the next; one that gathers is
// napping when the next comes and needs no wake-up, yet gets every item in order.
TEST(Ring, AGatheringConsumerIsNotWokenForEachItemOfATrickle) {
  constexpr int kItems = 12;
  for (const auto gather : {std::chrono::microseconds(0), std::chrono::microseconds(100ms)}) {
    Ring<int> ring(8, gather);
    std::atomic<int> taken{0};
    std::thread consumer([&] {
      for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(ring.PopFor(10s), i);
        taken.store(i + 1);
      }
    });
    for (int i = 0; i < kItems; ++i) {
      // The trickle's spacing: long enough for a consumer that does not gather to fall asleep.
      std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(ring.TryPush(i));
      while (taken.load() <= i) std::this_thread::yield();
    }
    consumer.join();
    if (gather.count() == 0) {
      EXPECT_GT(ring.Wakes(), uint64_t{kItems / 2});
    } else {
      EXPECT_LE(ring.Wakes(), uint64_t{kItems / 4});
    }
  }
}

// A close during the consumer's nap ends its wait with what is left, then the end.
TEST(Ring, CloseEndsAGatheringConsumer) {
  Ring<int> ring(8, std::chrono::microseconds(20ms));
  std::thread closer([&] {
    ASSERT_TRUE(ring.TryPush(1));
    ring.Close();
  });
  EXPECT_EQ(ring.Pop(), 1);
  EXPECT_EQ(ring.Pop(), std::nullopt);
  EXPECT_TRUE(ring.Ended());
  closer.join();
}

// A consumer napping through a long tick is woken once a quarter of the ring has filled, so a
// burst is taken at once and none of it is refused; below that it waits for its tick.
TEST(Ring, AQuarterFullRingEndsTheConsumersNap) {
  Ring<int> ring(16, std::chrono::microseconds(60s));
  std::thread producer([&] {
    while (!ring.Napping()) std::this_thread::yield();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.TryPush(i));
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ring.PopFor(10min), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  producer.join();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(ring.TryPop(), i);
}

// Kick ends the nap at once.
TEST(Ring, KickEndsANap) {
  Ring<int> ring(16, std::chrono::microseconds(60s));
  const auto start = std::chrono::steady_clock::now();
  std::thread kicker([&] {
    while (!ring.Napping()) std::this_thread::yield();
    ASSERT_TRUE(ring.TryPush(1));  // one item does not end a nap
    ring.Kick();
  });
  EXPECT_EQ(ring.PopFor(10min), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  kicker.join();
}

// A kick is spent on the nap it ends: the consumer's next nap on an empty ring is a nap again,
// not skipped for a sleep that the next item of a trickle must wake. The same for a kick that
// came while the consumer slept on an empty ring (a flush with nothing queued).
TEST(Ring, AKickIsSpentOnceTheConsumerHasWoken) {
  enum class KickWhile { kNapping, kSleeping };
  for (const auto when : {KickWhile::kNapping, KickWhile::kSleeping}) {
    SCOPED_TRACE(when == KickWhile::kNapping ? "kicked while napping" : "kicked while asleep");
    Ring<int> ring(16, std::chrono::microseconds(60s));
    std::atomic<bool> napped_again{false};
    std::thread producer([&] {
      while (!ring.Napping()) std::this_thread::yield();
      if (when == KickWhile::kNapping) {
        ASSERT_TRUE(ring.TryPush(1));
        ring.Kick();
      } else {
        // A kick on the empty ring ends the nap for nothing, so the consumer sleeps; the
        // second kick finds it asleep, and the push wakes it.
        ring.Kick();
        std::this_thread::sleep_for(50ms);
        ring.Kick();
        ASSERT_TRUE(ring.TryPush(1));
      }
      for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (ring.Napping()) {
          napped_again = true;
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(ring.TryPush(2));
      ring.Kick();
    });
    EXPECT_EQ(ring.PopFor(10min), 1);
    EXPECT_EQ(ring.PopFor(10min), 2);
    producer.join();
    EXPECT_TRUE(napped_again) << "the consumer slept instead of napping after a kick";
  }
}

}  // namespace
}  // namespace zelk::observable
