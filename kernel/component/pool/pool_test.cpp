/*
 * Drives pools of integers, mostly through a fixture whose clock is moved by hand, so ages are
 * exact and no test sleeps. The fixture's factory counts up from 1000 while the tests put in small
 * numbers, so a value shows whether it was idle or newly made.
 */
#include "kernel/component/pool/pool.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"

namespace zelk::pool {
namespace {

// The callbacks capture `this`, so a fixture must stay where it was built. The pool is declared
// last and so destroyed first, while the vector its evictions write to still exists.
struct Fixture {
  TimePoint now = Clock::now();
  int made = 0;
  std::vector<int> evicted;
  std::unique_ptr<Pool<int>> pool;

  explicit Fixture(std::vector<Pool<int>::Option> extra = {}) {
    extra.push_back(WithEvict<int>([this](int& v) { evicted.push_back(v); }));
    extra.push_back(WithClock<int>([this] { return now; }));
    pool =
        New<int>([this](Context) -> boost::asio::awaitable<Result<int>> { co_return 1000 + made++; }, std::move(extra));
  }
  int Get() {
    return *testing::RunTask([&] { return pool->GetContext(Context::Background()); });
  }
};

TEST(IdlePool, OldestFirstThenTheFactory) {
  Fixture f;
  f.pool->Put(1);
  f.pool->Put(2);
  EXPECT_EQ(f.Get(), 1);
  EXPECT_EQ(f.Get(), 2);
  EXPECT_EQ(f.Get(), 1000);
  EXPECT_TRUE(f.evicted.empty());
}

TEST(IdlePool, FullPoolEvictsWhatComesBack) {
  Fixture f;  // default capacity
  // Values 0 to 9 fill the ten places, so 10 is the one evicted.
  for (int i = 0; i < 11; ++i) f.pool->Put(i);
  EXPECT_EQ(f.pool->IdleCount(), 10u);
  EXPECT_EQ(f.evicted, std::vector<int>{10});
  Fixture small({WithSize<int>(1)});
  small.pool->Put(1);
  small.pool->Put(2);
  EXPECT_EQ(small.evicted, std::vector<int>{2});
}

TEST(IdlePool, AgeCountsWholeMilliseconds) {
  Fixture f({WithAge<int>(15000)});
  f.pool->Put(1);
  f.now += std::chrono::microseconds(15000999);  // 15000 whole milliseconds
  EXPECT_EQ(f.Get(), 1);
  f.pool->Put(2);
  f.pool->Put(3);
  f.now += std::chrono::milliseconds(15001);
  // Both values are 15001 ms old, above 15000, so one call passes and evicts both before it turns
  // to the factory.
  EXPECT_EQ(f.Get(), 1000);
  EXPECT_EQ(f.evicted, (std::vector<int>{2, 3}));
}

TEST(IdlePool, AgeLimitOnlyWhenSet) {
  Fixture forever;
  forever.pool->Put(1);
  forever.now += std::chrono::hours(24 * 365);
  EXPECT_EQ(*zelk::testing::RunTask([&] { return forever.pool->Get(); }), 1);
  // Any age is above a negative limit.
  Fixture negative({WithAge<int>(-1)});
  negative.pool->Put(2);
  // The clock has not moved, yet an age of 0 is above -1.
  EXPECT_EQ(negative.Get(), 1000);
  EXPECT_EQ(negative.evicted, std::vector<int>{2});
}

TEST(IdlePool, FactoryErrorsComeBackUnchanged) {
  auto pool = New<int>([](Context) -> boost::asio::awaitable<Result<int>> { co_return Fail(Error("dial refused")); });
  for (int i = 0; i < 2; ++i) {
    auto r = zelk::testing::RunTask([&] { return pool->Get(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "dial refused");
  }
  EXPECT_EQ(pool->IdleCount(), 0u);
}

TEST(IdlePool, ReleaseEvictsTheIdleValues) {
  Fixture f;
  f.pool->Put(7);
  f.pool->Put(8);
  // Destroying the pool evicts what is idle, oldest first.
  f.pool.reset();
  EXPECT_EQ(f.evicted, (std::vector<int>{7, 8}));
}

}  // namespace
}  // namespace zelk::pool
