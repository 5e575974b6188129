/*
 * Drives the cache through its public methods under a hand-moved clock, so that expiry can be
 * checked to the exact second without sleeping. Most tests store a few keys, move the clock, then
 * read the order of use indirectly, from which keys the eviction callback recorded. The clock is
 * static and shared by the caches that use it, so the fixture resets it before each test. Lookups
 * themselves reorder and drop entries, so the order of calls within a test matters; Exist is the
 * probe that disturbs nothing. The concurrency test and the last test use the real clock instead.
 */
#include "kernel/common/lru/lru.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::lru {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kBase = 1'700'000'000;  // a whole second, start of every test

// A wall clock the tests move by hand.
struct FakeClock {
  // In nanoseconds, kBase is 1.7e18, which fits int64_t with room for the 100,000 hours one test
  // adds.
  static inline std::atomic<int64_t> nanos{kBase * 1'000'000'000};
  static WallTime now() { return WallTime(std::chrono::nanoseconds(nanos.load())); }
  // Sets the clock to kBase + seconds (fractions allowed).
  static void At(std::chrono::nanoseconds since_base) { nanos = kBase * 1'000'000'000 + since_base.count(); }
};

using Cache = LruCache<std::string, int, std::hash<std::string>, std::equal_to<std::string>, FakeClock>;

template <class... Options>
Cache Make(Options&&... options) {
  // Must stay a direct return: the cache can be neither copied nor moved, because its mutex and
  // its ring of pointers are tied to its address. Returning a temporary builds it in place in the
  // caller.
  return Cache(std::forward<Options>(options)...);
}

// A new fixture object is made for each test, so evicted_ starts empty; tests that loop over cases
// clear it themselves.
class LruTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeClock::At(0s); }
  std::vector<std::string> evicted_;
  // The callback holds this, so a cache using it must not outlive the fixture. It runs under the
  // cache's mutex and therefore only records the key.
  EvictOption<EvictCallback<std::string, int>> Recorder() {
    return WithEvict(
        EvictCallback<std::string, int>([this](const std::string& k, const int&) { evicted_.push_back(k); }));
  }
};

TEST_F(LruTest, WithoutOptionsUnboundedAndNeverExpires) {
  auto c = Make();
  for (int i = 0; i < 5000; ++i) c.Set(std::to_string(i), i);
  FakeClock::At(100'000h);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(c.Get(std::to_string(i)), std::pair(i, true));
  auto [v, exp, ok] = c.GetWithExpire("7");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 7);
  // With no maximum age the stored expiry is 0, which reads back as the epoch and means no expiry
  // here, not long expired.
  EXPECT_EQ(exp, WallTime{});  // the Unix epoch
  EXPECT_EQ(exp.time_since_epoch().count(), 0);

  auto [mv, mexp, mok] = c.GetWithExpire("missing");
  EXPECT_FALSE(mok);
  EXPECT_EQ(mv, 0);
  EXPECT_EQ(mexp, WallTime{});

  // The real-clock form, as the kernel makes it.
  auto real = New<std::string, std::string>(WithSize(4096), WithStale(true));
  real.Set("q", "answer");
  EXPECT_EQ(real.Get("q"), std::pair(std::string("answer"), true));
}

TEST_F(LruTest, SizeBoundEvictsLeastRecentlyUsed) {
  struct Case {
    int64_t size;
  };
  for (Case tc : {Case{1}, Case{3}, Case{10}}) {
    SCOPED_TRACE(tc.size);
    evicted_.clear();
    auto c = Make(WithSize(tc.size), Recorder());
    for (int64_t i = 0; i < tc.size; ++i) c.Set("k" + std::to_string(i), 1);
    c.Set("k0", 2);  // an existing key: no eviction, and k0 becomes most recent
    EXPECT_TRUE(evicted_.empty());
    c.Set("new", 3);
    // With size 3, touching k0 leaves the order k1 k2 k0, so k1 goes. With size 1, k0 is the only
    // older entry, so it goes although it was just used.
    const std::string expect_gone = tc.size == 1 ? "k0" : "k1";
    EXPECT_EQ(evicted_, std::vector<std::string>{expect_gone});
    EXPECT_FALSE(c.Exist(expect_gone));
    EXPECT_TRUE(c.Exist("new"));
    EXPECT_EQ(c.Exist("k0"), tc.size > 1);
  }
}

TEST_F(LruTest, EveryHitCountsAsUseButExistDoesNot) {
  // Each entry touches "a" by a different route. Compute must return false as its second value, or
  // it would delete the entry rather than use it.
  const std::vector<std::pair<std::string, std::function<void(Cache&)>>> touches = {
      {"Get", [](Cache& c) { EXPECT_TRUE(c.Get("a").second); }},
      {"GetWithExpire", [](Cache& c) { EXPECT_TRUE(std::get<2>(c.GetWithExpire("a"))); }},
      {"GetOrStore", [](Cache& c) { EXPECT_TRUE(c.GetOrStore("a", [] { return 9; }).second); }},
      {"Compute", [](Cache& c) { c.Compute("a", [](int v, bool) { return std::pair(v + 1, false); }); }},
  };
  for (const auto& [name, touch] : touches) {
    SCOPED_TRACE(name);
    evicted_.clear();
    auto c = Make(WithSize(2), Recorder());
    c.Set("a", 1);
    c.Set("b", 1);
    // The order turns from a b to b a, so storing c pushes out b. Without the touch it would push
    // out a.
    touch(c);
    c.Set("c", 1);
    EXPECT_EQ(evicted_, std::vector<std::string>{"b"});
  }
  evicted_.clear();
  auto c = Make(WithSize(2), Recorder());
  c.Set("a", 1);
  c.Set("b", 1);
  // If Exist reordered, b would be evicted below instead of a.
  EXPECT_TRUE(c.Exist("a"));
  c.Set("c", 1);
  EXPECT_EQ(evicted_, std::vector<std::string>{"a"});
}

TEST_F(LruTest, AgeExpiresAtTheStartOfSecondSPlusN) {
  auto c = Make(WithAge(10), Recorder());
  // Storing at half past the second shows that the fraction is dropped: expiry is kBase + 10, not
  // kBase + 10.5.
  FakeClock::At(500ms);  // during second S
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("d", 4);
  FakeClock::At(5s);
  c.Set("c", 3);

  // The last instant before expiry still floors to kBase + 9, so d is a hit and moves behind c.
  FakeClock::At(9999ms);                      // end of second S + 9
  EXPECT_EQ(c.Get("d"), std::pair(4, true));  // order: a b c d
  FakeClock::At(10s);
  EXPECT_TRUE(c.Exist("a"));  // expired but not yet removed
  EXPECT_EQ(c.Get("a"), std::pair(0, false));
  // The miss removed a and swept the expired b at the front; the live c stops the sweep, so
  // the expired d behind it stays until it is looked up.
  EXPECT_EQ(evicted_, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c.Exist("d"));
  // This lookup drops d on its own expiry, wherever it stands in the order.
  EXPECT_FALSE(c.Get("d").second);
  EXPECT_EQ(c.Get("c"), std::pair(3, true));

  auto [v, exp, ok] = c.GetWithExpire("c");
  EXPECT_TRUE(ok);
  // c was stored at second 5, and the hits since then did not renew it: 5 + 10 = 15.
  EXPECT_EQ(Cache::UnixSeconds(exp), kBase + 15);
}

TEST_F(LruTest, SweepStopsAtTheFirstLiveEntry) {
  auto c = Make(WithAge(10), Recorder());
  c.Set("old", 1);
  FakeClock::At(5s);
  c.Set("fresh", 2);
  // The hit moves old to the back but leaves its expiry at kBase + 10, so the order of use no
  // longer matches the order of expiry.
  EXPECT_TRUE(c.Get("old").second);  // order: fresh old
  FakeClock::At(12s);
  c.Set("x", 3);  // the sweep sees the live "fresh" first and stops
  EXPECT_TRUE(evicted_.empty());
  EXPECT_TRUE(c.Exist("old"));
  EXPECT_FALSE(c.Get("old").second);
  EXPECT_EQ(evicted_, std::vector<std::string>{"old"});
}

TEST_F(LruTest, UpdateAgeOnGetRenewsOnEveryHit) {
  struct Case {
    bool renew;
    int64_t expect_expiry;
  };
  // With renewal, the hit at 3 s gives 13 and the one at 5 s gives 15, so the entry is live at 12
  // s. Without it, expiry stays at 10 and the lookup at 12 s misses.
  for (Case tc : {Case{true, kBase + 15}, Case{false, kBase + 10}}) {
    SCOPED_TRACE(tc.renew);
    auto c = tc.renew ? Make(WithAge(10), WithUpdateAgeOnGet()) : Make(WithAge(10));
    c.Set("a", 1);
    FakeClock::At(3s);
    EXPECT_TRUE(c.GetOrStore("a", [] { return 5; }).second);
    FakeClock::At(5s);
    auto [v, exp, ok] = c.GetWithExpire("a");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Cache::UnixSeconds(exp), tc.expect_expiry);
    FakeClock::At(12s);
    EXPECT_EQ(c.Get("a").second, tc.renew);
    // The next case expects times counted from kBase, and SetUp does not run between loop rounds.
    FakeClock::At(0s);
  }
}

TEST_F(LruTest, StoresGiveAFreshDefaultExpiry) {
  auto c = Make(WithAge(10));
  c.Set("a", 1);
  FakeClock::At(4s);
  // Renewal on hits is off here, so the new expiry of 4 + 10 comes from Compute storing its
  // result.
  c.Compute("a", [](int v, bool) { return std::pair(v + 1, false); });
  EXPECT_EQ(Cache::UnixSeconds(std::get<1>(c.GetWithExpire("a"))), kBase + 14);
  FakeClock::At(6s);
  c.Set("a", 5);
  EXPECT_EQ(Cache::UnixSeconds(std::get<1>(c.GetWithExpire("a"))), kBase + 16);
}

TEST_F(LruTest, StaleModeKeepsExpiredEntriesButStillBounds) {
  auto c = Make(WithAge(10), WithStale(true), WithSize(2), Recorder());
  c.Set("a", 1);
  c.SetWithExpire("b", 2, FakeClock::now() - 1h);
  // Both entries are past their expiry now. Stale mode skips the check on lookup as well as the
  // sweep after a store.
  FakeClock::At(1h);
  EXPECT_EQ(c.Get("a"), std::pair(1, true));
  auto [v, exp, ok] = c.GetWithExpire("b");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Cache::UnixSeconds(exp), kBase - 3600);
  EXPECT_TRUE(evicted_.empty());
  c.Set("c", 3);
  // b expired long before a, yet a goes: the size bound looks only at the order of use, and b was
  // read last.
  EXPECT_EQ(evicted_, std::vector<std::string>{"a"});
}

TEST_F(LruTest, SetWithExpireInThePast) {
  {
    auto c = Make(WithAge(10), Recorder());
    c.SetWithExpire("past", 1, FakeClock::now() - 1s);
    EXPECT_EQ(evicted_, std::vector<std::string>{"past"});  // swept by its own store
    EXPECT_FALSE(c.Exist("past"));
  }
  evicted_.clear();
  {
    auto c = Make(WithAge(10), Recorder());
    c.Set("live", 1);
    // The new entry is linked at the back even though its expiry is the earliest.
    c.SetWithExpire("past", 2, FakeClock::now() - 1s);
    EXPECT_TRUE(evicted_.empty());  // "live" is at the front, so the sweep stops there
    EXPECT_TRUE(c.Exist("past"));
    EXPECT_FALSE(c.Get("past").second);
    EXPECT_EQ(evicted_, std::vector<std::string>{"past"});
  }
  // Fractions of a second are dropped, also before the epoch.
  EXPECT_EQ(Cache::UnixSeconds(WallTime(std::chrono::milliseconds(2500))), 2);
  // Rounding is downwards, not towards zero: -0.5 s becomes -1, where a plain duration_cast would
  // give 0.
  EXPECT_EQ(Cache::UnixSeconds(WallTime(std::chrono::milliseconds(-500))), -1);
}

TEST_F(LruTest, ComputeDeleteFlag) {
  auto c = Make(Recorder());
  // Starts as true so that the check for false also proves the function ran.
  bool saw_loaded = true;
  auto r = c.Compute("absent", [&](int v, bool loaded) {
    saw_loaded = loaded;
    EXPECT_EQ(v, 0);
    // The delete flag wins over the value: 42 is discarded, and since nothing was filed under the
    // key, no callback runs.
    return std::pair(42, true);
  });
  EXPECT_FALSE(saw_loaded);
  EXPECT_EQ(r, std::pair(0, false));
  EXPECT_FALSE(c.Exist("absent"));
  EXPECT_TRUE(evicted_.empty());

  c.Set("k", 7);
  r = c.Compute("k", [&](int v, bool loaded) {
    EXPECT_TRUE(loaded);
    EXPECT_EQ(v, 7);
    return std::pair(0, true);
  });
  EXPECT_EQ(r, std::pair(0, false));
  EXPECT_FALSE(c.Exist("k"));
  EXPECT_EQ(evicted_, std::vector<std::string>{"k"});

  // An absent key is computed from V{}, so the result is 0 + 10.
  r = c.Compute("n", [](int v, bool) { return std::pair(v + 10, false); });
  EXPECT_EQ(r, std::pair(10, true));
  EXPECT_EQ(c.Get("n"), std::pair(10, true));
}

TEST_F(LruTest, GetOrStoreConstructsOnce) {
  auto c = Make();
  int calls = 0;
  // A second call would yield 200, so the returned value reveals a repeated construction as well
  // as the counter does.
  auto ctor = [&] { return ++calls * 100; };
  EXPECT_EQ(c.GetOrStore("k", ctor), std::pair(100, false));
  EXPECT_EQ(c.GetOrStore("k", ctor), std::pair(100, true));
  EXPECT_EQ(calls, 1);
}

TEST_F(LruTest, ClearKeepsSettingsAndCallsNoCallback) {
  auto c = Make(WithSize(2), WithAge(10), Recorder());
  c.Set("a", 1);
  c.Set("b", 2);
  c.Clear();
  EXPECT_TRUE(evicted_.empty());
  EXPECT_FALSE(c.Exist("a"));
  c.Set("x", 1);
  c.Set("y", 1);
  // The third store exceeds the bound of 2 and evicts x, leaving y and z.
  c.Set("z", 1);
  EXPECT_EQ(evicted_, std::vector<std::string>{"x"});  // the bound stayed
  FakeClock::At(10s);
  EXPECT_FALSE(c.Get("y").second);  // and the age too
}

TEST_F(LruTest, CloneToKeepsDestinationSettingsAndOrder) {
  auto src = Make();
  for (auto k : {"a", "b", "c", "d"}) src.Set(k, 1);
  src.Get("a");                                                           // order: b c d a
  src.SetWithExpire("b", 5, WallTime(std::chrono::seconds(kBase + 77)));  // order: c d a b

  std::vector<std::string> dst_evicted;
  auto dst = Make(WithSize(2), WithEvict([&](const std::string& k, const int&) { dst_evicted.push_back(k); }));
  dst.Set("old", 1);
  src.CloneTo(dst);
  EXPECT_TRUE(dst_evicted.empty());
  EXPECT_FALSE(dst.Exist("old"));
  for (auto k : {"a", "b", "c", "d"}) EXPECT_TRUE(dst.Exist(k)) << k;
  // b is already the most recent entry, so this lookup leaves the order c d a b for the evictions
  // below.
  EXPECT_EQ(Cache::UnixSeconds(std::get<1>(dst.GetWithExpire("b"))), kBase + 77);

  // Each new key removes one entry (the least recent one), so the overshoot stays.
  dst.Set("e", 1);
  EXPECT_EQ(dst_evicted, std::vector<std::string>{"c"});
  // Storing e made five entries and removed one, leaving four despite the bound of 2; f does the
  // same.
  dst.Set("f", 1);
  EXPECT_EQ(dst_evicted, (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(dst.Exist("a"));

  // The source is unchanged, and cloning into itself is harmless.
  src.CloneTo(src);
  // Self-cloning returns before locking; going on would lock one mutex twice and clear the entries
  // about to be copied.
  for (auto k : {"a", "b", "c", "d"}) EXPECT_TRUE(src.Exist(k)) << k;
}

TEST_F(LruTest, ThrowingCallbacksLeaveTheCacheUsable) {
  auto c = Make(WithSize(1), WithEvict(EvictCallback<std::string, int>(
                                 [](const std::string&, const int&) { throw std::runtime_error("x"); })));
  c.Set("a", 1);
  // b is filed and linked before a is evicted, so the exception from the callback reaches the
  // caller with the store already done.
  EXPECT_THROW(c.Set("b", 2), std::runtime_error);
  EXPECT_FALSE(c.Exist("a"));  // the evicted entry was already unlinked
  EXPECT_TRUE(c.Exist("b"));
  EXPECT_THROW(c.GetOrStore("z", []() -> int { throw std::logic_error("ctor"); }), std::logic_error);
  EXPECT_FALSE(c.Exist("z"));
  // The function throws before anything is stored, so b keeps its value 2.
  EXPECT_THROW(c.Compute("b", [](int, bool) -> std::pair<int, bool> { throw std::logic_error("fn"); }),
               std::logic_error);
  EXPECT_EQ(c.Get("b"), std::pair(2, true));  // the lock was released each time
}

TEST_F(LruTest, ConcurrentUseKeepsCountsConsistent) {
  constexpr int kThreads = 8;
  constexpr int kOps = 20000;
  constexpr int kKeys = 300;
  std::atomic<int64_t> evicted_sum{0};
  std::atomic<int> ctor_calls{0};
  // No age is set, so this cache never reads its clock and entries leave only through the size
  // bound.
  LruCache<int, int64_t> c(
      WithSize(100), WithEvict(EvictCallback<int, int64_t>([&](const int&, const int64_t& v) { evicted_sum += v; })));
  std::atomic<int64_t> computes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kOps; ++i) {
        const int key = static_cast<int>(rng() % kKeys);
        switch (rng() % 4) {
          case 0:
          case 1:
            // Each call adds exactly 1, to the current count or to 0 after an eviction. The counts
            // of evicted entries go to evicted_sum, so none are lost.
            c.Compute(key, [](int64_t v, bool) { return std::pair(v + 1, false); });
            ++computes;
            break;
          case 2:
            c.Get(key);
            break;
          case 3:
            // Uses keys 300 to 599, apart from the counted ones, and stores 0: these entries force
            // evictions without changing the sum.
            c.GetOrStore(kKeys + key, [&] {
              ++ctor_calls;
              return int64_t{0};
            });
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // Every increment is either still in the cache or was handed to the eviction callback.
  int64_t present = 0;
  int entries = 0;
  for (int k = 0; k < 2 * kKeys; ++k) {
    if (!c.Exist(k)) continue;
    ++entries;
    // Reading reorders entries but removes none, so the walk over the keys sees a stable set.
    present += c.Get(k).first;
  }
  EXPECT_EQ(present + evicted_sum.load(), computes.load());
  EXPECT_LE(entries, 100);
  EXPECT_GT(ctor_calls.load(), 0);
}

TEST(CoarseWallClockTest, TracksTheSystemClock) {
  const auto coarse = CoarseWallClock::now();
  const auto precise = WallClock::now();
  // The coarse clock may lag by up to a kernel tick, far less than the second allowed here.
  EXPECT_LT(std::chrono::abs(precise - coarse), 1s);
}

}  // namespace
}  // namespace zelk::lru
