/*
 * Tests a concurrent hash map and its set form. The single-threaded tests pin exact table shapes,
 * which is possible because MapTestPeer reads the current table and the helpers search for integer
 * keys that hash to a chosen bucket. The search has to happen at run time, since placement depends
 * on the table's seed. A bucket number is only good for the table it was computed on, so tests
 * pick keys again after a resize. The concurrency tests run writers, readers and passes against
 * each other, join the threads, then check totals that hold for any interleaving.
 */
#include "kernel/common/xsync/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelk::xsync {

// Reaches the internals the edge cases are about (bucket placement, the control word).
struct MapTestPeer {
  // Fetches the table anew on each call, so two calls around a resize or a Clear can look at
  // different tables.
  template <class M>
  static auto* Table(const M& m) {
    return m.CurrentTable();
  }
  // The mask works because the table length is a power of two: with 32 buckets it is 31, and after
  // doubling it is 63, so one more hash bit decides between old bucket b and b + 32.
  template <class M, class K>
  static size_t BucketOf(const M& m, const K& key) {
    auto* t = Table(m);
    return mapdetail::H1(HashKey(t->seed, key)) & (t->len - 1);
  }
  template <class M>
  static uint64_t ResizeCtl(const M& m) {
    return m.resize_ctl_.load();
  }
  template <class M>
  static uint64_t Seed(const M& m) {
    return Table(m)->seed;
  }
  // Called before the map is filled, so that the flag already holds when the first resize decision
  // is made.
  template <class M>
  static void SetGrowOnly(M& m) {
    m.grow_only_ = true;
  }
  // The lock of a chain sits in its root bucket. Holding it from a test stands in for a writer
  // that is busy in that chain.
  template <class M>
  static BucketMutex& RootLock(const M& m, size_t i) {
    return Table(m)->buckets[i].mu;
  }
  // The keys of chain i, bucket by bucket, in slot order (-1 for a free slot).
  template <class M>
  static std::vector<std::vector<int64_t>> Chain(const M& m, size_t i) {
    std::vector<std::vector<int64_t>> out;
    // Follows the next pointers from the root bucket, giving one row per bucket. Seven keys in one
    // chain come out as two rows of five slots.
    for (auto* b = &Table(m)->buckets[i]; b != nullptr; b = b->next.load()) {
      std::vector<int64_t> slots;
      for (auto& s : b->entries) {
        auto* e = s.load();
        // Since -1 marks a free slot, tests that compare chains use non-negative keys.
        slots.push_back(e == nullptr ? -1 : static_cast<int64_t>(e->key));
      }
      out.push_back(slots);
    }
    return out;
  }
  // Reads the word of the root bucket only; overflow buckets of the chain are not covered.
  template <class M>
  static uint64_t Meta(const M& m, size_t i) {
    return Table(m)->buckets[i].meta.load();
  }
};

namespace {

using IntMap = Map<int64_t, int64_t>;

// Keys of the current table that land in bucket `want`, starting the search at `from`.
std::vector<int64_t> KeysInBucket(const IntMap& m, size_t want, size_t count, int64_t from = 0) {
  std::vector<int64_t> keys;
  // Tries consecutive integers, so a hit takes about as many candidates as the table has buckets.
  // `want` must be below the table length, otherwise no key matches and the loop does not end.
  // Callers pass widely separated `from` values to keep their key groups apart.
  for (int64_t k = from; keys.size() < count; ++k) {
    if (MapTestPeer::BucketOf(m, k) == want) keys.push_back(k);
  }
  return keys;
}

// Fills a 32-bucket map with `total` keys: `inZero` of them in bucket 0, at most 4 per other
// bucket, so no chain other than bucket 0's can be full. Returns bucket 0's keys.
std::vector<int64_t> FillWithoutFullChains(IntMap& m, int total, int inZero) {
  // Bucket 0's keys are searched from 1,000,000 and the rest from 2,000,000, so the two groups do
  // not overlap and `stored` equals the map's size.
  std::vector<int64_t> zero = KeysInBucket(m, 0, static_cast<size_t>(inZero), 1'000'000);
  for (int64_t k : zero) m.Store(k, k);
  std::vector<int> perBucket(32, 0);
  int stored = inZero;
  // The other 31 buckets take at most 31 * 4 = 124 keys, so `total - inZero` must not exceed 124
  // or the loop never ends. The callers' 121 - 5 = 116 fits. Passing 5 for `inZero` fills bucket
  // 0's root exactly, so that the next key for it meets a full chain.
  for (int64_t k = 2'000'000; stored < total; ++k) {
    size_t b = MapTestPeer::BucketOf(m, k);
    if (b == 0 || perBucket[b] >= 4) continue;
    ++perBucket[b];
    m.Store(k, k);
    ++stored;
  }
  return zero;
}

// Deletes every key but `keep` (keys of distinct buckets, so no delete is followed by a shrink
// while more than `keep.size()` entries remain).
void ReduceTo(IntMap& m, const std::vector<int64_t>& keep) {
  // Gathers the keys first, so the deletes run after the pass has ended.
  std::vector<int64_t> all;
  m.Range([&](int64_t k, int64_t) { return all.push_back(k), true; });
  for (int64_t k : all) {
    if (std::find(keep.begin(), keep.end(), k) == keep.end()) m.Delete(k);
  }
}

// A key of bucket b (current table) stored in m.
int64_t StoreInBucket(IntMap& m, size_t b) {
  // Starting at 9,000,000 avoids the keys the other helpers and tests put in. Asking twice for the
  // same bucket of the same table finds the same key again, so each call needs its own bucket.
  int64_t k = KeysInBucket(m, b, 1, 9'000'000)[0];
  m.Store(k, 0);
  return k;
}

TEST(MapTest, FreshMap) {
  IntMap m;
  EXPECT_EQ(m.Size(), 0);
  auto st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.TotalBuckets, 32);
  EXPECT_EQ(st.EmptyBuckets, 32);
  // 32 root buckets with 5 slots each give 160.
  EXPECT_EQ(st.Capacity, 160);
  EXPECT_EQ(st.Size, 0);
  EXPECT_EQ(st.Counter, 0);
  EXPECT_EQ(st.CounterLen, 8);
  EXPECT_EQ(st.MinEntries, 0);
  EXPECT_EQ(st.MaxEntries, 0);
  EXPECT_EQ(st.TotalGrowths, 0);
  EXPECT_EQ(st.TotalShrinks, 0);

  // Separate maps are used so that a Load, and below a pass, is the first call an untouched map
  // gets.
  IntMap fresh;
  EXPECT_EQ(fresh.Load(7), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(fresh.Stats().RootBuckets, 32);

  int calls = 0;
  IntMap visited;
  visited.Range([&](int64_t, int64_t) { return ++calls, true; });
  visited.RangeRelaxed([&](int64_t, int64_t) { return ++calls, true; });
  visited.All()([&](int64_t, int64_t) { return ++calls, true; });
  visited.AllRelaxed()([&](int64_t, int64_t) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(visited.DeleteMatching([](int64_t, int64_t) { return std::pair(true, false); }), 0);
}

using SB = std::pair<std::string, bool>;

TEST(MapTest, SingleKeyOperations) {
  Map<std::string, std::string> m;
  m.Store("a", "1");
  EXPECT_EQ(m.Load("a"), SB("1", true));
  m.Store("a", "2");
  EXPECT_EQ(m.Load("a").first, "2");
  EXPECT_EQ(m.Size(), 1);

  EXPECT_EQ(m.LoadOrStore("a", "x"), SB("2", true));
  EXPECT_EQ(m.LoadOrStore("b", "3"), SB("3", false));
  EXPECT_EQ(m.Load("b").first, "3");

  // With no earlier value, LoadAndStore returns the value just stored and false; with one, it
  // returns the replaced value and true.
  EXPECT_EQ(m.LoadAndStore("c", "4"), SB("4", false));
  EXPECT_EQ(m.LoadAndStore("c", "5"), SB("4", true));
  EXPECT_EQ(m.Load("c").first, "5");

  EXPECT_EQ(m.LoadAndDelete("c"), SB("5", true));
  EXPECT_EQ(m.LoadAndDelete("c"), SB("", false));
  m.Delete("b");
  m.Delete("nope");
  EXPECT_FALSE(m.Load("b").second);
  EXPECT_EQ(m.Size(), 1);

  // The function runs only for an absent key, so two calls, one of them on the present "a", raise
  // `made` just to 1.
  int made = 0;
  EXPECT_EQ(m.LoadOrStoreFn("a", [&] { return ++made, std::string("z"); }).first, "2");
  EXPECT_EQ(m.LoadOrStoreFn("d", [&] { return ++made, std::string("6"); }), SB("6", false));
  EXPECT_EQ(made, 1);

  // Here the bool returned by the function means cancel: true stores nothing and the call yields
  // an empty value and false. Once "7" is stored, the later function's "8" is not used.
  EXPECT_EQ(m.LoadOrCompute("e", [] { return SB("7", true); }), SB("", false));
  EXPECT_FALSE(m.Load("e").second);
  EXPECT_EQ(m.LoadOrCompute("e", [] { return SB("7", false); }), SB("7", false));
  EXPECT_EQ(m.LoadOrCompute("e", [] { return SB("8", false); }), SB("7", true));
}

TEST(MapTest, ComputeSemantics) {
  struct Case {
    bool present;
    ComputeOp op;
    // What Compute returns: a value, and whether the key is present afterwards. A delete therefore
    // gives the removed value with false, {10, false}, while a cancel on a present key gives {10,
    // true}.
    std::pair<int64_t, bool> want;
    bool presentAfter;
    int64_t valueAfter;
  };
  const Case cases[] = {
      {true, OpUpdate, {20, true}, true, 20},  {true, OpCancel, {10, true}, true, 10},
      {true, OpDelete, {10, false}, false, 0}, {false, OpUpdate, {20, true}, true, 20},
      {false, OpCancel, {0, false}, false, 0}, {false, OpDelete, {0, false}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "present=" << c.present << " op=" << c.op);
    IntMap m;
    if (c.present) m.Store(1, 10);
    int calls = 0;
    // The function offers 20 in each case, so a 20 in the result or in the map shows that the
    // update was applied. For an absent key it is handed 0 and false.
    auto got = m.Compute(1, [&](int64_t v, bool loaded) {
      ++calls;
      EXPECT_EQ(loaded, c.present);
      EXPECT_EQ(v, c.present ? 10 : 0);
      return std::pair<int64_t, ComputeOp>(20, c.op);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(m.Load(1), std::make_pair(c.valueAfter, c.presentAfter));
    EXPECT_EQ(m.Size(), c.presentAfter ? 1 : 0);
  }
}

TEST(MapTest, ThrowingFunctionLeavesMapAndLockAlone) {
  IntMap m;
  m.Store(1, 1);
  // Key 1 is present and key 2 is absent, so one throw comes while an existing entry is being
  // computed and the other while a new one is being made. Both must reach the caller with the map
  // unchanged.
  EXPECT_THROW(m.Compute(1, [](int64_t, bool) -> std::pair<int64_t, ComputeOp> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_THROW(m.LoadOrStoreFn(2, []() -> int64_t { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(m.Load(1), std::make_pair(int64_t{1}, true));
  EXPECT_FALSE(m.Load(2).second);
  m.Store(1, 5);  // the chain's lock was released
  EXPECT_EQ(m.Load(1).first, 5);
}

TEST(MapTest, PresentKeyReadsAndAbsentDeletesTakeNoLock) {
  IntMap m;
  m.Store(42, 1);
  size_t b = MapTestPeer::BucketOf(m, int64_t{42});
  // The search starts at 43, so it cannot return 42 itself. Both keys share the chain whose lock
  // is held below.
  int64_t absent = KeysInBucket(m, b, 1, 43)[0];
  BucketMutex& mu = MapTestPeer::RootLock(m, b);
  mu.lock();
  // Runs on another thread while this one keeps the lock. Finding a present key and finding that a
  // key is absent must both finish without it.
  auto f = std::async(std::launch::async, [&] {
    auto a = m.LoadOrStore(42, 9);
    auto c = m.LoadOrStoreFn(42, [] { return int64_t{9}; });
    auto d = m.LoadAndDelete(absent);
    m.Delete(absent);
    auto l = m.Load(42);
    return a.second && a.first == 1 && c.second && !d.second && l.first == 1;
  });
  // The time limit turns a blocked call into a test failure instead of a hang.
  bool done = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Must come before the ASSERT: that returns from the test on failure, and the future's
  // destructor then waits for the task, which could not finish while the lock was held.
  mu.unlock();
  ASSERT_TRUE(done) << "a lock-free path waited for the bucket lock";
  EXPECT_TRUE(f.get());
}

TEST(MapTest, UpdateKeepsSlotAndMeta) {
  IntMap m;
  auto keys = KeysInBucket(m, 3, 3);
  for (int64_t k : keys) m.Store(k, 1);
  // The three keys take slots 0 to 2. Equal metadata and an equal chain afterwards show that an
  // update replaces the entry in its own slot and does not move it.
  uint64_t meta = MapTestPeer::Meta(m, 3);
  auto chain = MapTestPeer::Chain(m, 3);
  m.Store(keys[1], 2);
  m.Compute(keys[2], [](int64_t v, bool) { return std::pair(v + 1, OpUpdate); });
  EXPECT_EQ(MapTestPeer::Meta(m, 3), meta);
  EXPECT_EQ(MapTestPeer::Chain(m, 3), chain);
  EXPECT_EQ(m.Size(), 3);
  EXPECT_EQ(m.Load(keys[1]).first, 2);
  EXPECT_EQ(m.Load(keys[2]).first, 2);

  // A delete frees the slot; the next insert into the chain takes the lowest free one.
  m.Delete(keys[0]);
  // Searching from just past the last key gives one that is not in the map yet.
  int64_t another = KeysInBucket(m, 3, 1, keys[2] + 1)[0];
  m.Store(another, 1);
  // Slot 0, freed by the delete, is chosen although slots 3 and 4 are free as well.
  EXPECT_EQ(MapTestPeer::Chain(m, 3)[0][0], another);
}

TEST(MapTest, SixthKeyOfAChainGetsAnOverflowBucket) {
  IntMap m;
  // Five keys fill the root bucket and the other two go to an overflow bucket. With so few entries
  // the full chain is extended and the table is not doubled, so capacity becomes 33 * 5 = 165.
  auto keys = KeysInBucket(m, 5, 7);
  for (int64_t k : keys) m.Store(k, k);
  auto chain = MapTestPeer::Chain(m, 5);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1], (std::vector<int64_t>{keys[5], keys[6], -1, -1, -1}));
  auto st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.TotalBuckets, 33);
  EXPECT_EQ(st.Capacity, 165);
  EXPECT_EQ(st.MaxEntries, 7);
  EXPECT_EQ(st.MinEntries, 0);
  EXPECT_EQ(st.EmptyBuckets, 31);
  for (int64_t k : keys) EXPECT_EQ(m.Load(k).first, k);
}

TEST(MapTest, FullChainGrowsOnlyAboveLoadLimit) {
  {
    IntMap m;
    // The limit for 32 buckets is 120 entries, counted before the new key goes in. At exactly 120
    // the full chain gets an overflow bucket; the block below starts with one entry more and the
    // same insert doubles the table.
    FillWithoutFullChains(m, 120, 5);
    ASSERT_EQ(m.Size(), 120);
    m.Store(KeysInBucket(m, 0, 1, 5'000'000)[0], 1);
    EXPECT_EQ(m.Stats().RootBuckets, 32);
    EXPECT_EQ(m.Stats().TotalBuckets, 33);
  }
  {
    IntMap m;
    FillWithoutFullChains(m, 121, 5);
    // The key has to be chosen before the insert, while the table still has 32 buckets and bucket
    // 0 is the full one.
    int64_t k = KeysInBucket(m, 0, 1, 5'000'000)[0];
    m.Store(k, 1);
    auto st = m.Stats();
    EXPECT_EQ(st.RootBuckets, 64);
    EXPECT_EQ(st.TotalGrowths, 1);
    EXPECT_EQ(st.Counter, 122);
    EXPECT_EQ(st.Size, 122);
    // A finished resize leaves 64 in the control word, so one growth reads as 64.
    EXPECT_EQ(MapTestPeer::ResizeCtl(m), 64u);
    EXPECT_EQ(m.Load(k).first, 1);
  }
}

TEST(MapTest, FullChainGrowsEvenWhenTheWriteInsertsNothing) {
  struct Case {
    const char* name;
    std::function<void(IntMap&, int64_t)> write;
  };
  const Case cases[] = {
      {"Compute cancel",
       [](IntMap& m, int64_t k) {
         auto cancel = [](int64_t, bool) { return std::pair<int64_t, ComputeOp>(1, OpCancel); };
         EXPECT_EQ(m.Compute(k, cancel), std::make_pair(int64_t{0}, false));
       }},
      {"Compute delete",
       [](IntMap& m, int64_t k) {
         m.Compute(k, [](int64_t, bool) { return std::pair<int64_t, ComputeOp>(1, OpDelete); });
       }},
      {"LoadOrCompute cancel",
       [](IntMap& m, int64_t k) { m.LoadOrCompute(k, [] { return std::pair<int64_t, bool>(1, true); }); }},
  };
  // Each case needs a fresh map, because the growth removes the very state being tested: a full
  // chain above the load limit. The size stays 121 since none of the writes adds an entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntMap m;
    FillWithoutFullChains(m, 121, 5);
    int64_t k = KeysInBucket(m, 0, 1, 5'000'000)[0];
    c.write(m, k);
    EXPECT_EQ(m.Stats().RootBuckets, 64);
    EXPECT_FALSE(m.Load(k).second);
    EXPECT_EQ(m.Size(), 121);
  }
}

TEST(MapTest, ShrinkRules) {
  // 32 buckets never shrink, however empty.
  IntMap small;
  small.Store(1, 1);
  small.Delete(1);
  EXPECT_EQ(small.Stats().RootBuckets, 32);
  EXPECT_EQ(small.Stats().TotalShrinks, 0);

  // Leaves the map at 64 buckets with 122 entries.
  auto grown = [](IntMap& m) {
    FillWithoutFullChains(m, 121, 5);
    m.Store(KeysInBucket(m, 0, 1, 5'000'000)[0], 1);
    EXPECT_EQ(m.Stats().RootBuckets, 64);
  };
  // At 64 buckets the size must be (64*5)>>7 = 2 or less.
  IntMap m;
  grown(m);
  // Buckets 3, 7 and 11 are picked on the 64-bucket table, one key each. Keeping three entries
  // holds the size above the limit of 2, so the deletes in ReduceTo can empty buckets without
  // causing a shrink.
  int64_t s1 = StoreInBucket(m, 3);
  int64_t s2 = StoreInBucket(m, 7);
  int64_t last = StoreInBucket(m, 11);
  ReduceTo(m, {s1, s2, last});
  EXPECT_EQ(m.Size(), 3);
  EXPECT_EQ(m.Stats().RootBuckets, 64);
  m.Delete(last);  // empties its bucket with 2 entries left
  EXPECT_EQ(m.Stats().RootBuckets, 32);
  EXPECT_EQ(m.Stats().TotalShrinks, 1);
  EXPECT_TRUE(m.Load(s1).second);
  EXPECT_TRUE(m.Load(s2).second);
  EXPECT_EQ(m.Size(), 2);
  // One grow and one shrink ended: the word at rest is 2 * 64.
  EXPECT_EQ(MapTestPeer::ResizeCtl(m), 128u);

  IntMap growOnly;
  MapTestPeer::SetGrowOnly(growOnly);
  grown(growOnly);
  // Emptying the map would otherwise meet the size condition for a shrink.
  growOnly.DeleteMatching([](int64_t, int64_t) { return std::pair(true, false); });
  EXPECT_EQ(growOnly.Stats().RootBuckets, 64);
  EXPECT_EQ(growOnly.Size(), 0);
}

TEST(MapTest, ShrinkPutsLowerBucketFirst) {
  // Halving keeps the seed, so old buckets 3 and 35 of 64 both land in new bucket 3.
  IntMap m;
  FillWithoutFullChains(m, 121, 5);
  m.Store(KeysInBucket(m, 0, 1, 5'000'000)[0], 1);
  ASSERT_EQ(m.Stats().RootBuckets, 64);
  int64_t hi = StoreInBucket(m, 35);  // stored first, but its old bucket comes second
  int64_t lo = StoreInBucket(m, 3);
  // After ReduceTo this key is alone in bucket 20, so deleting it empties a bucket with 2 entries
  // left, which sets off the shrink to 32.
  int64_t last = StoreInBucket(m, 20);
  ReduceTo(m, {hi, lo, last});
  m.Delete(last);
  ASSERT_EQ(m.Stats().RootBuckets, 32);
  // With 32 buckets the mask is 31 and 35 & 31 = 3. The order `lo`, `hi` shows that old bucket 3
  // was copied before old bucket 35, whatever the order of the stores.
  EXPECT_EQ(MapTestPeer::Chain(m, 3)[0], (std::vector<int64_t>{lo, hi, -1, -1, -1}));
}

TEST(MapTest, GrowAndShrinkKeepEveryEntry) {
  IntMap m;
  constexpr int64_t kN = 20'000;
  for (int64_t i = 0; i < kN; ++i) m.Store(i, i * 3);
  auto st = m.Stats();
  // Growth needs a full chain as well as enough entries, and chains depend on the seed, so only a
  // lower bound is checked.
  EXPECT_GE(st.RootBuckets, 4096);
  EXPECT_EQ(st.Size, kN);
  EXPECT_EQ(st.Counter, kN);
  EXPECT_EQ(st.CounterLen, static_cast<int64_t>(mapdetail::StripeCount(st.RootBuckets)));
  for (int64_t i = 0; i < kN; ++i) ASSERT_EQ(m.Load(i), std::make_pair(i * 3, true));
  for (int64_t i = 0; i < kN - 10; ++i) m.Delete(i);
  // A shrink is only considered when a delete empties a bucket, so the final size is not fixed and
  // the test asks just for a smaller table.
  EXPECT_LT(m.Stats().RootBuckets, st.RootBuckets);
  EXPECT_GT(m.Stats().TotalShrinks, 0);
  EXPECT_EQ(m.Size(), 10);
  EXPECT_EQ(m.Stats().Size, 10);
  for (int64_t i = kN - 10; i < kN; ++i) EXPECT_EQ(m.Load(i).first, i * 3);
}

TEST(MapTest, StripeCountsAndHelperCap) {
  // One stripe per 1024 buckets, held between 8 and 32: 16384 buckets give 16, while 1 << 20 would
  // give 1024 and is cut to 32.
  const std::pair<size_t, size_t> stripes[] = {{32, 8}, {8192, 8}, {16384, 16}, {32768, 32}, {1 << 20, 32}};
  for (auto [buckets, want] : stripes) EXPECT_EQ(mapdetail::StripeCount(buckets), want);
  // One less than the parallelism, held between 1 and 31: 8 gives 7, 0 gives 1, and 64 gives 31.
  const std::pair<uint32_t, int32_t> helpers[] = {{0, 1}, {1, 1}, {2, 1}, {8, 7}, {64, 31}};
  for (auto [p, want] : helpers) EXPECT_EQ(MaxResizeHelpersFor(p), want) << p;
  EXPECT_GE(Parallelism(), 1u);
}

TEST(MapTest, ClearEmptiesWithFreshSeed) {
  IntMap m;
  for (int64_t i = 0; i < 1000; ++i) m.Store(i, i);
  auto before = m.Stats();
  uint64_t seed = MapTestPeer::Seed(m);
  m.Clear();
  auto st = m.Stats();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.Size, 0);
  // The resize totals belong to the map's whole life and survive the replacement of the table.
  EXPECT_EQ(st.TotalGrowths, before.TotalGrowths);
  EXPECT_EQ(st.TotalShrinks, before.TotalShrinks);
  // With a new seed, bucket numbers worked out before the Clear no longer apply.
  EXPECT_NE(MapTestPeer::Seed(m), seed);
  EXPECT_FALSE(m.Load(5).second);
  m.Store(5, 6);
  EXPECT_EQ(m.Load(5).first, 6);
}

TEST(MapTest, RangeStopsAndAllowsRemoval) {
  IntMap m;
  for (int64_t i = 0; i < 100; ++i) m.Store(i, i);
  int calls = 0;
  m.Range([&](int64_t, int64_t) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  calls = 0;
  // Returns true for the first two entries and false on the third, which is still counted.
  m.All()([&](int64_t, int64_t) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
  calls = 0;
  m.AllRelaxed()([&](int64_t, int64_t) { return ++calls, false; });
  EXPECT_EQ(calls, 1);

  // Removing each visited entry empties the map in one pass, also when the removals shrink
  // the table under the pass.
  IntMap big;
  for (int64_t i = 0; i < 5000; ++i) big.Store(i, i);
  int64_t roots = big.Stats().RootBuckets;
  std::set<int64_t> seen;
  // The callback removes the very key it is offered, so the pass must not hold that chain's lock
  // while calling it.
  big.Range([&](int64_t k, int64_t v) {
    EXPECT_EQ(k, v);
    EXPECT_TRUE(seen.insert(k).second) << "offered twice: " << k;
    EXPECT_TRUE(big.LoadAndDelete(k).second);
    return true;
  });
  EXPECT_EQ(seen.size(), 5000u);
  EXPECT_EQ(big.Size(), 0);
  // All removals happened inside the callback, so a smaller table proves that it was replaced
  // during the pass.
  EXPECT_LT(big.Stats().RootBuckets, roots);
}

TEST(MapTest, DeleteMatching) {
  for (int64_t n : {10, 200, 5000}) {
    SCOPED_TRACE(n);
    IntMap m;
    for (int64_t i = 0; i < n; ++i) m.Store(i, i);
    auto before = m.Stats();
    // The first bool asks for the entry to be deleted, the second for the pass to stop.
    EXPECT_EQ(m.DeleteMatching([](int64_t, int64_t) { return std::pair(true, false); }), n);
    EXPECT_EQ(m.Size(), 0);
    auto after = m.Stats();
    EXPECT_EQ(after.Size, 0);
    // One shrink was asked for: halved once, unless already at 32.
    EXPECT_EQ(after.RootBuckets, std::max<int64_t>(32, before.RootBuckets / 2));
    EXPECT_EQ(after.TotalShrinks - before.TotalShrinks, before.RootBuckets > 32 ? 1 : 0);
  }

  IntMap m;
  for (int64_t i = 0; i < 50; ++i) m.Store(i, i);
  int64_t first = -1;
  EXPECT_EQ(m.DeleteMatching([&](int64_t k, int64_t) { return first = k, std::pair(true, true); }), 1);
  EXPECT_EQ(m.Size(), 49);
  EXPECT_FALSE(m.Load(first).second);
  // Keys 0 to 49 hold 25 even ones. If the entry removed above was even, 24 are left and 49 - 24 =
  // 25 odd keys remain; otherwise 25 and 24.
  int64_t evenLeft = 25 - (first % 2 == 0 ? 1 : 0);
  EXPECT_EQ(m.DeleteMatching([](int64_t k, int64_t) { return std::pair(k % 2 == 0, false); }), evenLeft);
  EXPECT_EQ(m.Size(), 49 - evenLeft);
  int64_t odd = 0;
  // Adds 1 per odd key. Together with the size check above, the sum shows that no even key is
  // left.
  m.Range([&](int64_t k, int64_t) { return odd += k % 2, true; });
  EXPECT_EQ(odd, 49 - evenLeft);
}

TEST(MapTest, StatsToString) {
  // The text is compared as a whole, so a new field, another label or different padding has to be
  // changed here too.
  EXPECT_EQ(MapStats{}.ToString(),
            "MapStats{\n"
            "RootBuckets:  0\n"
            "TotalBuckets: 0\n"
            "EmptyBuckets: 0\n"
            "Capacity:     0\n"
            "Size:         0\n"
            "Counter:      0\n"
            "CounterLen:   0\n"
            "MinEntries:   0\n"
            "MaxEntries:   0\n"
            "TotalGrowths: 0\n"
            "TotalShrinks: 0\n"
            "}\n");
}

TEST(MapTest, SetReportsOnlyTheFlag) {
  Set<uint16_t> s;
  // The flag tells whether the element was there before the call: false for the first insert of
  // 53, true for the second.
  EXPECT_FALSE(s.LoadOrStore(53));
  EXPECT_TRUE(s.LoadOrStore(53));
  EXPECT_TRUE(s.Load(53));
  s.Store(80);
  int n = 0;
  s.Range([&](uint16_t) { return ++n, true; });
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(s.LoadAndDelete(53));
  EXPECT_FALSE(s.LoadAndDelete(53));
  EXPECT_EQ(s.Size(), 1);
}

// ---- concurrency ----

TEST(MapConcurrencyTest, LoadOrStoreFnCreatesOnce) {
  // Only the first insert into a map can race, so the test repeats it with a new map each round.
  for (int round = 0; round < 50; ++round) {
    Map<std::string, std::shared_ptr<int>> m;
    std::atomic<int> made{0};
    // Holds the threads back until all have been created, so that their calls overlap.
    std::atomic<bool> go{false};
    constexpr int kThreads = 8;
    std::vector<std::pair<std::shared_ptr<int>, bool>> got(kThreads);
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // Each thread writes only its own element of a vector sized beforehand, so the results
        // need no lock; the joins make them visible to the checks.
        got[i] = m.LoadOrStoreFn("flow", [&] {
          made.fetch_add(1);
          return std::make_shared<int>(i);
        });
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(made.load(), 1);
    int created = 0;
    for (auto& [v, loaded] : got) {
      // Threads that lost the race must receive the winner's pointer, not one of their own.
      EXPECT_EQ(v, got[0].first);
      created += loaded ? 0 : 1;
    }
    EXPECT_EQ(created, 1);
  }
}

TEST(MapConcurrencyTest, LoadAndDeleteHasOneWinner) {
  IntMap m;
  constexpr int64_t kKeys = 20'000;
  for (int64_t i = 0; i < kKeys; ++i) m.Store(i, i);
  std::atomic<int64_t> wins{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    // All six threads sweep the same keys, so each removal is contested. If two calls could both
    // report a key as removed, the sum of wins would exceed 20,000.
    ts.emplace_back([&] {
      int64_t w = 0;
      for (int64_t i = 0; i < kKeys; ++i) {
        auto [v, ok] = m.LoadAndDelete(i);
        if (ok) {
          EXPECT_EQ(v, i);
          ++w;
        }
      }
      wins += w;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), kKeys);
  EXPECT_EQ(m.Size(), 0);
}

// Readers must find every stable key at every moment while writers make the table grow and
// shrink under them.
TEST(MapConcurrencyTest, ReadersNeverMissDuringResizes) {
  IntMap m;
  constexpr int64_t kStable = 100;  // few enough that the emptied table may shrink
  // Stable keys run from -1 to -100 and the writers use keys from 0 upwards, so no writer touches
  // a key the readers expect.
  for (int64_t i = 0; i < kStable; ++i) m.Store(-1 - i, i);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        for (int64_t i = 0; i < kStable; ++i) {
          auto [v, ok] = m.Load(-1 - i);
          if (!ok || v != i) misses.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < 3; ++round) {
        // All 8000 keys go in before any comes out, so each round pushes the table up and then
        // down; four writers can reach 32,000 extra entries.
        for (int64_t i = 0; i < 8000; ++i) m.Store(w * 1'000'000 + i, i);
        for (int64_t i = 0; i < 8000; ++i) m.Delete(w * 1'000'000 + i);
      }
    });
  }
  for (auto& t : writers) t.join();
  // Readers are stopped only after the writers have been joined, so they cover every resize the
  // writers cause.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(m.Size(), kStable);
  auto st = m.Stats();
  EXPECT_GT(st.TotalGrowths, 3);
  EXPECT_GT(st.TotalShrinks, 0);
  EXPECT_EQ(st.Size, kStable);
  // At rest the word is 64 per ended resize (abandoned shrinks included).
  uint64_t ctl = MapTestPeer::ResizeCtl(m);
  EXPECT_EQ(ctl % 64, 0u);
  EXPECT_GE(ctl / 64, static_cast<uint64_t>(st.TotalGrowths + st.TotalShrinks));
}

TEST(MapConcurrencyTest, ComputeCountsEveryIncrement) {
  IntMap m;
  constexpr int kThreads = 8;
  constexpr int64_t kKeys = 3000;
  constexpr int kRounds = 3;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int64_t i = 0; i < kKeys; ++i) {
          // 7 and 3000 share no factor, so one sweep visits each key exactly once, and `t` shifts
          // where a thread starts. Each key thus gets 8 * 3 = 24 increments, and a lost update
          // would show as a smaller value.
          int64_t k = (i * 7 + t) % kKeys;
          m.Compute(k, [](int64_t v, bool) { return std::pair(v + 1, OpUpdate); });
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Size(), kKeys);
  for (int64_t i = 0; i < kKeys; ++i) ASSERT_EQ(m.Load(i).first, kThreads * kRounds) << i;
}

// A Range pass offers every key that stays in the map exactly once, while other keys come and
// go and the table resizes.
TEST(MapConcurrencyTest, RangeDuringWrites) {
  IntMap m;
  constexpr int64_t kStable = 2000;
  for (int64_t i = 0; i < kStable; ++i) m.Store(i, i);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      // Bases of 1, 2 and 3 million keep the writers apart from each other and from the stable
      // keys below 2000.
      int64_t base = (w + 1) * 1'000'000;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int64_t i = 0; i < 3000; ++i) m.Store(base + i, -1);
        for (int64_t i = 0; i < 3000; ++i) m.Delete(base + i);
      }
    });
  }
  for (int pass = 0; pass < 20; ++pass) {
    std::vector<int> seen(kStable, 0);
    // Filled in by the Range pass: it turns false if a stable key comes with a value other than
    // its own.
    bool relaxedOk = true;
    m.Range([&](int64_t k, int64_t v) {
      if (k < kStable) {
        ++seen[k];
        relaxedOk = relaxedOk && v == k;
      }
      return true;
    });
    // 0 would be a missed key and 2 a key offered twice, for instance from both the old and the
    // new table.
    for (int64_t i = 0; i < kStable; ++i) ASSERT_EQ(seen[i], 1) << "pass " << pass << " key " << i;
    EXPECT_TRUE(relaxedOk);
    int64_t n = 0;
    m.RangeRelaxed([&](int64_t k, int64_t v) {
      if (k < kStable && v == k) ++n;
      return true;
    });
    EXPECT_LE(n, kStable);
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(m.Size(), kStable);
}

TEST(MapConcurrencyTest, DeleteMatchingDuringWrites) {
  IntMap m;
  for (int64_t i = 0; i < 2000; ++i) m.Store(i, -1);
  std::atomic<bool> stop{false};
  // Keeps putting back the keys that the passes remove, so inserts, updates and removals meet in
  // the same chains.
  std::thread writer([&] {
    for (int64_t round = 0; !stop.load(); ++round) {
      for (int64_t i = 0; i < 2000; ++i) m.Store(i, round);
    }
  });
  int64_t removed = 0;
  for (int i = 0; i < 50; ++i) {
    removed += m.DeleteMatching([](int64_t k, int64_t) { return std::pair(k % 3 == 0, false); });
  }
  stop = true;
  writer.join();
  // How many entries are removed depends on timing, so the exact checks are left to the counters:
  // the entries found by walking the table must match the running count.
  EXPECT_GT(removed, 0);
  auto st = m.Stats();
  EXPECT_EQ(st.Size, st.Counter);
  EXPECT_EQ(st.Size, m.Size());
}

// Counts its live objects: every constructor, copies and moves included, adds one and the
// destructor takes one away. Assignment leaves the count alone because it neither creates nor ends
// an object. A moved-from object still counts until it is destroyed.
struct Tracked {
  static inline std::atomic<int64_t> live{0};
  int64_t v = 0;
  Tracked() { live.fetch_add(1); }
  explicit Tracked(int64_t x) : v(x) { live.fetch_add(1); }
  Tracked(const Tracked& o) : v(o.v) { live.fetch_add(1); }
  Tracked(Tracked&& o) noexcept : v(o.v) { live.fetch_add(1); }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() { live.fetch_sub(1); }
};

// Clears racing with writers: an update may be lost with the replaced table, but the map stays
// consistent and nothing leaks or is freed twice (the sanitizer builds check the latter).
TEST(MapConcurrencyTest, ClearDuringWrites) {
  Map<int64_t, std::shared_ptr<int64_t>> m;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        // Each writer cycles through 5000 keys of its own range. As 5000 is not a multiple of 3, a
        // key's turn changes between rounds: key 0 is stored at i = 0 and deleted at i = 5000,
        // where i % 3 is 2.
        int64_t k = w * 100'000 + i % 5000;
        if (i % 3 == 2) {
          m.Delete(k);
        } else {
          m.Store(k, std::make_shared<int64_t>(k));
        }
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    m.Clear();
    // Gives the writers time to refill the table, so the next Clear has entries to drop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (auto& t : writers) t.join();
  auto st = m.Stats();
  EXPECT_EQ(st.Size, st.Counter);
  m.Range([&](int64_t k, const std::shared_ptr<int64_t>& v) {
    // Each value holds its own key, so an entry with a wrong or already freed value has a chance
    // to show here.
    EXPECT_EQ(*v, k);
    return true;
  });
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
}

// Every value stored is destroyed exactly once: replaced and removed entries after the epoch
// moves on, the rest with the map.
TEST(MapConcurrencyTest, ReclaimsEveryValue) {
  {
    // The inner scope destroys the map before the count is read, so the entries it still holds are
    // released as well.
    Map<int64_t, Tracked> m;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int64_t i = 0; i < 5000; ++i) {
          // All threads work on the same 3000 keys, which makes replacements and removals of one
          // key collide.
          int64_t k = (i * 13 + t) % 3000;
          switch (i % 4) {
            case 0:
              m.Store(k, Tracked(i));
              break;
            case 1:
              m.LoadAndStore(k, Tracked(i));
              break;
            case 2:
              m.Delete(k);
              break;
            default:
              // If the key is present, the value passed in is not stored and must still be
              // destroyed.
              m.LoadOrStore(k, Tracked(i));
              break;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    m.Clear();
    // Leaves 100 entries behind for the map's destructor, after Clear has dealt with a whole
    // filled table.
    for (int64_t i = 0; i < 100; ++i) m.Store(i, Tracked(i));
  }
  // Replaced and removed entries may still be waiting for their epoch, so they have to be drained
  // before the live count can be expected to reach 0.
  EXPECT_TRUE(ebr::DrainForTesting());
  EXPECT_EQ(Tracked::live.load(), 0);
}

}  // namespace
}  // namespace zelk::xsync
