/*
 * Checks the atomic holders by calling their operations in sequence, so most assertions depend on
 * the state left by the line before. The single-threaded tests pin down what an empty holder reads
 * as, how CompareAndSwap decides equality for strings, pointers and records, and how JSON and YAML
 * input is accepted or refused without losing the old value. The last two tests run the holder
 * from several threads: one looks for mixed-up reads, the other for lost updates.
 */
#include "kernel/common/atomic/typed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/common/atomic/codec.h"

namespace zelk::atomic {
namespace {

TEST(TypedValue, EmptyReadsAsZero) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  // The flag tells "nothing stored yet" from "a zero value was stored"; Load alone gives "" for
  // both.
  EXPECT_EQ(v.LoadOk(), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(*MarshalJSON(v), "\"\"");
  EXPECT_EQ(v.Swap("eth0"), "");  // swap on a new holder returns the zero value
  EXPECT_EQ(v.LoadOk(), (std::pair<std::string, bool>{"eth0", true}));

  // Constructing with a value counts as a store, even when that value is empty, so the flag is
  // already true here.
  auto made = NewTypedValue<std::string>("");
  EXPECT_EQ(made.LoadOk(), (std::pair<std::string, bool>{"", true}));
}

TEST(TypedValue, CompareAndSwapTreatsEmptyAsZero) {
  TypedValue<std::string> v;
  // An expected value equal to the zero value matches a holder that was never set, so a first
  // install needs no special case.
  EXPECT_TRUE(v.CompareAndSwap("", "eth0"));
  EXPECT_FALSE(v.CompareAndSwap("", "wlan0"));
  EXPECT_EQ(v.Load(), "eth0");
  EXPECT_FALSE(v.CompareAndSwap("wlan0", "x"));
  EXPECT_TRUE(v.CompareAndSwap("eth0", ""));
  // Swapping the zero value in does not return the holder to its unset state: the flag stays true.
  EXPECT_EQ(v.LoadOk(), (std::pair<std::string, bool>{"", true}));
}

struct Finder {
  virtual ~Finder() = default;
};

TEST(TypedValue, InterfaceHoldersCompareByIdentity) {
  // Finder has no fields, so the two objects differ by address alone. A null pointer stands for
  // "none installed", both as the expected and as the new value.
  TypedValue<std::shared_ptr<Finder>> v;
  auto mine = std::make_shared<Finder>();
  auto other = std::make_shared<Finder>();
  EXPECT_TRUE(v.CompareAndSwap(nullptr, mine));  // install only when none is installed
  EXPECT_FALSE(v.CompareAndSwap(nullptr, other));
  EXPECT_FALSE(v.CompareAndSwap(other, nullptr));  // remove only one's own
  EXPECT_TRUE(v.CompareAndSwap(mine, nullptr));
  EXPECT_EQ(v.Load(), nullptr);
  EXPECT_EQ(*MarshalJSON(TypedValue<std::shared_ptr<int>>()), "null");
}

// A record compares every field: the same instant in another zone is a different value.
struct Stamp {
  int64_t unix_nanos = 0;
  int zone_offset = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

TEST(TypedValue, RecordsCompareEveryField) {
  TypedValue<Stamp> v;
  v.Store(Stamp{1000, 0});
  // The instant matches but the zone differs (3600 against 0), so the swap must fail and leave
  // 1000 in place.
  EXPECT_FALSE(v.CompareAndSwap(Stamp{1000, 3600}, Stamp{2000, 0}));
  EXPECT_EQ(v.Load().unix_nanos, 1000);
  EXPECT_TRUE(v.CompareAndSwap(Stamp{1000, 0}, Stamp{2000, 0}));
  EXPECT_EQ(v.Load().unix_nanos, 2000);
}

TEST(TypedValue, JsonAndYamlForms) {
  TypedValue<std::string> v;
  ASSERT_TRUE(UnmarshalJSON(v, "\"tun0\"").has_value());
  EXPECT_EQ(v.Load(), "tun0");
  EXPECT_FALSE(UnmarshalJSON(v, "42").has_value());  // wrong kind: keeps the value
  EXPECT_EQ(v.Load(), "tun0");
  ASSERT_TRUE(UnmarshalJSON(v, "null").has_value());  // null stores the zero value
  EXPECT_EQ(v.LoadOk(), (std::pair<std::string, bool>{"", true}));

  TypedValue<int> n;
  ASSERT_TRUE(UnmarshalYAML(n, YAML::Load("17")).has_value());
  EXPECT_EQ(n.Load(), 17);
  // A sequence cannot become an int; the failed parse must leave 17 untouched.
  EXPECT_FALSE(UnmarshalYAML(n, YAML::Load("[1]")).has_value());
  EXPECT_EQ(n.Load(), 17);
  EXPECT_EQ(MarshalYAML(n).as<int>(), 17);

  // Holders inside records go through the libraries' own paths.
  nlohmann::json doc = {{"name", v}, {"count", n}};
  // The JSON object sorts its keys, so "count" comes before "name" whatever the order of
  // insertion. The name is empty because the null above replaced "tun0".
  EXPECT_EQ(doc.dump(), R"({"count":17,"name":""})");
}

TEST(Bool, Forms) {
  Bool b;
  EXPECT_EQ(b.String(), "false");
  b.Store(true);
  EXPECT_EQ(*MarshalJSON(b), "true");
  EXPECT_FALSE(UnmarshalJSON(b, "\"true\"").has_value());  // a string is not a boolean
  EXPECT_TRUE(b.Load());
  ASSERT_TRUE(UnmarshalJSON(b, "null").has_value());
  EXPECT_FALSE(b.Load());
  ASSERT_TRUE(UnmarshalYAML(b, YAML::Load("true")).has_value());
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(UnmarshalYAML(b, YAML::Load("maybe")).has_value());
  EXPECT_TRUE(b.Load());
  // Swap returns the old true and leaves false, which the next line needs as its expected value;
  // the repeat then fails because the holder is true again.
  EXPECT_TRUE(b.Swap(false));
  EXPECT_TRUE(b.CompareAndSwap(false, true));
  EXPECT_FALSE(b.CompareAndSwap(false, true));
  EXPECT_EQ(MarshalYAML(b).as<bool>(), true);
}

TEST(Int64, Forms) {
  Int64 v;
  ASSERT_TRUE(UnmarshalJSON(v, "42").has_value());
  EXPECT_EQ(v.String(), "42");
  // In turn: a fraction, a quoted number, one more than the largest int64, a boolean and malformed
  // JSON. None may be rounded, wrapped or converted, and 42 must survive each attempt.
  for (std::string_view bad : {"1.5", "\"7\"", "9223372036854775808", "true", "{"}) {
    EXPECT_FALSE(UnmarshalJSON(v, bad).has_value()) << bad;
    EXPECT_EQ(v.Load(), 42) << bad;
  }
  // The smallest int64 has no positive counterpart, so it would break a parser that reads the
  // digits first and negates afterwards.
  ASSERT_TRUE(UnmarshalJSON(v, "-9223372036854775808").has_value());
  EXPECT_EQ(v.String(), "-9223372036854775808");
  ASSERT_TRUE(UnmarshalJSON(v, "null").has_value());
  EXPECT_EQ(v.Load(), 0);

  // Add returns the new value, while Or and And return the old one. From 0: Add(5) gives 5;
  // Or(0b1010) returns 5 and leaves 0b1111; And(0b0110) returns 0b1111 and leaves 0b0110.
  EXPECT_EQ(v.Add(5), 5);
  EXPECT_EQ(v.Or(0b1010), 5);
  EXPECT_EQ(v.And(0b0110), 0b1111);
  EXPECT_EQ(v.Load(), 0b0110);
  EXPECT_EQ(v.Swap(-3), 0b0110);
  EXPECT_EQ(*MarshalJSON(v), "-3");
  ASSERT_TRUE(UnmarshalYAML(v, YAML::Load("-12")).has_value());
  EXPECT_EQ(v.Load(), -12);
  EXPECT_FALSE(UnmarshalYAML(v, YAML::Load("x")).has_value());
  EXPECT_EQ(v.Load(), -12);
}

enum class TunnelStatus : int32_t { Suspend = 0, Inner = 1, Running = 2 };

TEST(Int32Enum, LoadStoreSwap) {
  auto s = NewInt32Enum(TunnelStatus::Suspend);
  EXPECT_EQ(s.Load(), TunnelStatus::Suspend);
  s.Store(TunnelStatus::Inner);
  // Swap hands back the enum value it replaced, so callers need no cast from int32_t.
  EXPECT_EQ(s.Swap(TunnelStatus::Running), TunnelStatus::Inner);
  EXPECT_EQ(s.Load(), TunnelStatus::Running);
}

// Many readers and writers at once: every read is one whole published value, every cell is
// freed exactly once (ASan/LSan builds check the latter).
TEST(TypedValue, ConcurrentReadersSeeWholeValues) {
  TypedValue<std::string> v;
  // Stored before a reader starts: an empty string would fail the length check below and count as
  // torn.
  v.Store(std::string(64, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0}, torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const std::string s = v.Load();
        // A whole value is 64 copies of one letter, so a wrong length or a second letter means
        // parts of two values were mixed. The length is tested first, which keeps s[0] valid.
        if (s.size() != 64 || s.find_first_not_of(s[0]) != std::string::npos) ++torn;
        ++reads;
      }
    });
  }
  std::atomic<int64_t> cas_wins{0};
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 20000; ++i) {
        // Letters run from 'b' to 'u', and w shifts the sequence so that writers on the same step
        // store different values.
        const char c = static_cast<char>('b' + (i + w) % 20);
        switch (i % 3) {
          case 0:
            v.Store(std::string(64, c));
            break;
          case 1:
            (void)v.Swap(std::string(64, c));
            break;
          default: {
            const std::string cur = v.Load();
            // Another writer may replace the value between the load and the swap. Losing is normal
            // here, so wins are counted and failures are not retried.
            if (v.CompareAndSwap(cur, std::string(64, c))) ++cas_wins;
          }
        }
      }
    });
  }
  // Writers sit at index 4 and up and end by themselves. Readers loop until stop is set, so
  // joining them before that would hang.
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (size_t i = 0; i < 4; ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0);
  // Without at least one read, a torn count of zero would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(cas_wins.load(), 0);
  EXPECT_EQ(v.Load().size(), 64u);
}

// CompareAndSwap from many threads: each expected value is consumed by exactly one winner.
TEST(TypedValue, CompareAndSwapCounterIsExact) {
  TypedValue<int64_t> v;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        // A failed swap means another thread moved the counter first, so the value is loaded
        // afresh and tried again. Each round adds exactly one: 4 threads times 5000 rounds gives
        // 20000. The first swap expects 0 from a holder never set.
        for (;;) {
          const int64_t cur = v.Load();
          if (v.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(v.Load(), 20000);
}

}  // namespace
}  // namespace zelk::atomic
