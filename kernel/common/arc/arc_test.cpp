/*
 * Drives the cache through its public operations, then looks through ArcTestPeer, which the cache
 * befriends, at the lists, the split target and the key map. The scripted tests use tiny
 * capacities so that each eviction can be followed by hand. The random test checks the policy's
 * invariants after each step, and the concurrent one checks them once its threads have finished.
 * The peer takes no lock, so it may run only while no other thread uses the cache.
 */
#include "kernel/common/arc/arc.h"

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::arc {

// Reads the policy's lists, which the public operations do not show.
struct ArcTestPeer {
  template <class C>
  static std::vector<std::string> Keys(C& c, int list) {
    std::vector<std::string> out;
    // Keys come out front to back, most recently used first, so the order inside an expected list
    // matters.
    for (auto* e : c.lists_[list]) out.push_back(e->key);
    return out;
  }
  template <class C>
  static int64_t P(C& c) {
    return c.p_;
  }
  template <class C>
  static int64_t C_(C& c) {
    return c.c_;
  }
  template <class C>
  static bool Filed(C& c, const std::string& k) {
    return c.cache_.contains(k);
  }
  // The policy's invariants plus the agreement of len with the entries that hold values.
  template <class C>
  static void CheckInvariants(C& c) {
    const int64_t t1 = c.size(C::kT1), b1 = c.size(C::kB1), t2 = c.size(C::kT2), b2 = c.size(C::kB2);
    ASSERT_LE(t1 + t2, c.c_);
    ASSERT_LE(t1 + b1, c.c_);
    ASSERT_LE(t1 + b1 + t2 + b2, 2 * c.c_);
    ASSERT_EQ(static_cast<int64_t>(c.cache_.size()), t1 + b1 + t2 + b2);
    ASSERT_GE(c.p_, 0);
    ASSERT_LE(c.p_, c.c_);
    int64_t valued = 0;
    for (auto& [k, e] : c.cache_) {
      if (!e.ghost) ++valued;
      // Checked in one direction only: a Get that hits a ghost moves it to t2 still without a
      // value, so a ghost outside b1 and b2 is legal.
      if (e.ll == C::kB1 || e.ll == C::kB2) {
        ASSERT_TRUE(e.ghost);
      }
    }
    ASSERT_EQ(valued, c.len_);
  }
};

namespace {

// Same order as the cache's private ListId, because the values index lists_ directly.
enum { kT1, kB1, kT2, kB2 };
using Cache = ARC<std::string, int>;
using Keys = std::vector<std::string>;
using Peer = ArcTestPeer;

TEST(ArcTest, NewKeysOverflowingT1LeaveWithoutGhost) {
  auto c = New<std::string, int>(WithSize(2));
  c.Set("a", 1);
  c.Set("b", 2);
  // Here t1 alone fills the capacity and b1 is empty, so the oldest key is deleted outright
  // instead of becoming a ghost.
  c.Set("c", 3);
  EXPECT_FALSE(Peer::Filed(c, "a"));
  EXPECT_EQ(Peer::Keys(c, kT1), (Keys{"c", "b"}));
  EXPECT_TRUE(Peer::Keys(c, kB1).empty());
  EXPECT_EQ(c.Len(), 2);
}

TEST(ArcTest, GhostHitAdaptsTheSplit) {
  Cache c(WithSize(2));
  c.Set("a", 1);
  c.Set("b", 2);
  EXPECT_EQ(c.Get("a"), std::pair(1, true));
  EXPECT_EQ(Peer::Keys(c, kT2), Keys{"a"});
  // The lists hold 2 entries, the capacity, and t1's size 1 exceeds the target 0, so b gives up
  // its value and moves to b1.
  c.Set("c", 3);
  EXPECT_EQ(Peer::Keys(c, kB1), Keys{"b"});
  EXPECT_EQ(Peer::Keys(c, kT1), Keys{"c"});
  EXPECT_EQ(c.Len(), 2);

  EXPECT_EQ(c.Get("b"), std::pair(0, false));  // a ghost: a miss that still counts
  // The hit in b1 raises the target from 0 to 1. With t1 no longer above it, the victim comes from
  // t2, so a becomes a ghost; b enters t2 without a value, leaving only c counted.
  EXPECT_EQ(Peer::P(c), 1);
  EXPECT_EQ(Peer::Keys(c, kB2), Keys{"a"});
  EXPECT_EQ(Peer::Keys(c, kT2), Keys{"b"});
  EXPECT_EQ(c.Len(), 1);

  // Storing into the ghost gives it a value again, so the length rises though no list changes.
  c.Set("b", 22);
  EXPECT_EQ(Peer::Keys(c, kT2), Keys{"b"});
  EXPECT_EQ(c.Get("b"), std::pair(22, true));
  EXPECT_EQ(c.Len(), 2);
  EXPECT_EQ(c.Get("a"), std::pair(0, false));
}

TEST(ArcTest, SecondStoreMovesToFrequentList) {
  Cache c(WithSize(4));
  c.Set("x", 1);
  c.Set("k", 1);
  EXPECT_EQ(Peer::Keys(c, kT1), (Keys{"k", "x"}));
  c.Set("k", 2);
  EXPECT_EQ(Peer::Keys(c, kT1), Keys{"x"});
  EXPECT_EQ(Peer::Keys(c, kT2), Keys{"k"});
  c.Set("x", 2);
  c.Set("k", 3);
  EXPECT_EQ(Peer::Keys(c, kT2), (Keys{"k", "x"}));
  EXPECT_EQ(c.Get("k"), std::pair(3, true));
}

TEST(ArcTest, MissOnUnknownKeyChangesNothing) {
  Cache c(WithSize(2));
  c.Set("a", 1);
  c.Set("b", 1);
  c.Get("a");
  c.Set("c", 1);  // lists now: t1 c, t2 a, b1 b
  EXPECT_EQ(c.Get("never"), std::pair(0, false));
  EXPECT_EQ(std::get<2>(c.GetWithExpire("never")), false);
  EXPECT_EQ(Peer::Keys(c, kT1), Keys{"c"});
  EXPECT_EQ(Peer::Keys(c, kT2), Keys{"a"});
  EXPECT_EQ(Peer::Keys(c, kB1), Keys{"b"});
  EXPECT_EQ(Peer::P(c), 0);
  EXPECT_FALSE(Peer::Filed(c, "never"));
}

TEST(ArcTest, ExpiryIsStoredNeverEnforced) {
  Cache c(WithSize(8));
  const auto past = std::chrono::system_clock::now() - std::chrono::hours(24);
  c.SetWithExpire("old", 5, past);
  EXPECT_EQ(c.Get("old"), std::pair(5, true));
  auto [v, exp, ok] = c.GetWithExpire("old");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 5);
  // Expiries are kept as whole seconds, rounded down.
  EXPECT_EQ(exp, std::chrono::floor<std::chrono::seconds>(past));

  c.Set("plain", 1);
  EXPECT_EQ(std::get<1>(c.GetWithExpire("plain")), WallTime{});  // the epoch
  auto [mv, mexp, mok] = c.GetWithExpire("absent");
  EXPECT_FALSE(mok);
  EXPECT_EQ(mexp, WallTime{});
}

TEST(ArcTest, ClearKeepsCapacityAndResetsSplit) {
  Cache c(WithSize(2));
  c.Set("a", 1);
  c.Set("b", 1);
  c.Get("a");
  c.Set("c", 1);
  c.Get("b");
  ASSERT_EQ(Peer::P(c), 1);
  c.Clear();
  EXPECT_EQ(Peer::P(c), 0);
  EXPECT_EQ(Peer::C_(c), 2);
  EXPECT_EQ(c.Len(), 0);
  EXPECT_FALSE(c.Get("a").second);
  c.Set("x", 1);
  c.Set("y", 1);
  c.Set("z", 1);
  EXPECT_EQ(c.Len(), 2);
}

TEST(ArcTest, NonPositiveCapacityNeverEvicts) {
  for (int64_t cap : {int64_t{-1}, int64_t{-4096}, int64_t{0}}) {
    SCOPED_TRACE(cap);
    Cache c(WithSize(cap));
    // At capacity 0 the first key tries to evict from an empty t1, which does nothing; afterwards
    // t1 and b1 together exceed the capacity and no eviction branch applies.
    for (int i = 0; i < 100; ++i) c.Set(std::to_string(i), i);
    EXPECT_EQ(c.Len(), 100);
    EXPECT_EQ(Peer::Keys(c, kT1).size(), 100u);
    EXPECT_EQ(Peer::Keys(c, kT1).front(), "99");
    EXPECT_EQ(c.Get("0"), std::pair(0, true));
    EXPECT_EQ(Peer::P(c), 0);
  }
  Cache none;  // no WithSize at all
  none.Set("a", 1);
  none.Set("b", 2);
  EXPECT_EQ(none.Get("a"), std::pair(1, true));
}

TEST(ArcTest, RandomWorkloadKeepsInvariants) {
  for (int64_t cap : {1, 2, 3, 16}) {
    SCOPED_TRACE(cap);
    Cache c(WithSize(cap));
    std::mt19937 rng(static_cast<unsigned>(cap));
    for (int i = 0; i < 20000; ++i) {
      // 3 * cap + 2 keys outnumber the 2 * cap entries the lists may hold, so hits, ghost hits and
      // forgotten keys all can occur.
      const auto key = std::to_string(rng() % (3 * cap + 2));
      if (rng() % 2) {
        c.Set(key, i);
        ASSERT_EQ(c.Get(key), std::pair(i, true));
      } else {
        c.Get(key);
      }
      Peer::CheckInvariants(c);
      // A failed ASSERT inside CheckInvariants returns only from that function, so the loop must
      // stop itself.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(ArcTest, ConcurrentUse) {
  Cache c(WithSize(64));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 20000; ++i) {
        const auto key = std::to_string(rng() % 200);
        if (rng() % 3 == 0) {
          c.Set(key, i);
        } else if (auto [v, ok] = c.Get(key); ok) {
          EXPECT_GE(v, 0);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(c.Len(), 64);
  // Runs after the joins, since it reads the lists without the mutex.
  Peer::CheckInvariants(c);
}

}  // namespace
}  // namespace zelk::arc
