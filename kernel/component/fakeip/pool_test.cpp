#include "kernel/component/fakeip/pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zelk::fakeip {
namespace {

IPAddr IP(const char* s) { return boost::asio::ip::make_address(s); }

PoolPtr MemoryPool(const char* range, int size = kDefaultPoolSize) {
  auto p = New(*Prefix::Parse(range), size, false);
  EXPECT_TRUE(p.has_value()) << range;
  return p ? *p : nullptr;
}

TEST(FakeIPPool, HandsOutInOrderAndMapsBack) {
  auto pool = MemoryPool("198.18.0.1/16");
  EXPECT_EQ(pool->Lookup("foo.example.com"), IP("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("bar.example.com"), IP("198.18.0.5"));
  EXPECT_EQ(pool->Lookup("FOO.Example.COM"), IP("198.18.0.4"));
  EXPECT_EQ(pool->LookBack(IP("198.18.0.5")), "bar.example.com");
  EXPECT_FALSE(pool->LookBack(IP("198.18.0.6")));
  EXPECT_TRUE(pool->Exist(IP("198.18.0.4")));
  EXPECT_FALSE(pool->Exist(IP("198.18.0.9")));
  EXPECT_EQ(pool->Gateway(), IP("198.18.0.1"));
  EXPECT_EQ(pool->Broadcast(), IP("198.18.255.255"));
  EXPECT_EQ(pool->IPNet().String(), "198.18.0.1/16");
}

TEST(FakeIPPool, WrapsAroundAndTakesTheAddressFromItsHolder) {
  auto pool = MemoryPool("10.0.0.0/29");
  EXPECT_EQ(pool->Lookup("a"), IP("10.0.0.4"));
  EXPECT_EQ(pool->Lookup("b"), IP("10.0.0.5"));
  EXPECT_EQ(pool->Lookup("c"), IP("10.0.0.6"));
  EXPECT_EQ(pool->Lookup("d"), IP("10.0.0.4"));
  EXPECT_EQ(pool->LookBack(IP("10.0.0.4")), "d");
  EXPECT_EQ(pool->Lookup("a"), IP("10.0.0.5"));
  EXPECT_EQ(pool->LookBack(IP("10.0.0.5")), "a");
  EXPECT_EQ(pool->Lookup("b"), IP("10.0.0.6"));  // b lost its address to a
  EXPECT_FALSE(pool->Exist(IP("10.0.0.7")));
}

TEST(FakeIPPool, RefusesRangesWithoutThreeAddresses) {
  for (const char* range : {"10.0.0.0/30", "10.0.0.0/31", "10.0.0.1/32", "fd00::/127", "fd00::/126"}) {
    auto p = New(*Prefix::Parse(range), 10, false);
    ASSERT_FALSE(p.has_value()) << range;
    EXPECT_EQ(p.error().Message(), "ipnet don't have valid ip");
  }
  EXPECT_TRUE(New(*Prefix::Parse("fd00::/125"), 10, false).has_value());
}

TEST(FakeIPPool, IPv6Range) {
  auto pool = MemoryPool("fdfe:dcba:9876::1/64");
  EXPECT_EQ(pool->Lookup("a"), IP("fdfe:dcba:9876::4"));
  EXPECT_EQ(pool->Lookup("b"), IP("fdfe:dcba:9876::5"));
  EXPECT_EQ(pool->Gateway(), IP("fdfe:dcba:9876::1"));
  EXPECT_EQ(pool->Broadcast(), IP("fdfe:dcba:9876:0:ffff:ffff:ffff:ffff"));
  EXPECT_EQ(pool->LookBack(IP("fdfe:dcba:9876::5")), "b");
}

TEST(FakeIPPool, EvictedHostGetsANewAddressBeforeTheRangeIsUsedUp) {
  auto pool = MemoryPool("198.18.0.1/16", 2);
  EXPECT_EQ(pool->Lookup("a"), IP("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("b"), IP("198.18.0.5"));
  EXPECT_EQ(pool->Lookup("c"), IP("198.18.0.6"));  // evicts a
  EXPECT_EQ(pool->Lookup("a"), IP("198.18.0.7"));
}

TEST(FakeIPPool, FlushStartsAgainAtFirst) {
  auto pool = MemoryPool("198.18.0.1/16");
  pool->Lookup("a");
  pool->Lookup("b");
  ASSERT_TRUE(pool->FlushFakeIP().has_value());
  EXPECT_FALSE(pool->LookBack(IP("198.18.0.4")));
  EXPECT_EQ(pool->Lookup("c"), IP("198.18.0.4"));
}

TEST(FakeIPPool, CloneFromCopiesMemoryMappings) {
  auto old = MemoryPool("198.18.0.1/16");
  old->Lookup("a");
  old->Lookup("b");
  auto fresh = MemoryPool("198.18.0.1/16");
  fresh->CloneFrom(*old);
  EXPECT_EQ(fresh->LookBack(IP("198.18.0.5")), "b");
  EXPECT_EQ(fresh->Lookup("a"), IP("198.18.0.4"));
}

TEST(FakeIPPool, ConcurrentLookupsNeverShareAnAddress) {
  auto pool = MemoryPool("198.18.0.1/16", 100000);
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::vector<IPAddr>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        got[t].push_back(pool->Lookup("h" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<IPAddr> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace zelk::fakeip

#include <stdlib.h>
#include <unistd.h>

#include "kernel/component/profile/cachefile/cachefile.h"

namespace zelk::fakeip {
namespace {

class PersistentPool : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/fakeip-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::remove((dir_ + "/cache.db").c_str());
    std::remove((dir_ + "/cache.db-lock").c_str());
    ::rmdir(dir_.c_str());
  }
  std::shared_ptr<cachefile::CacheFile> Open() { return cachefile::CacheFile::Open(dir_ + "/cache.db"); }
  std::string dir_;
};

TEST_F(PersistentPool, ContinuesAfterARestartWhereItStopped) {
  const auto range = *Prefix::Parse("198.18.0.1/16");
  {
    auto file = Open();
    ASSERT_TRUE(file->HasStore());
    auto pool = *NewOnFile(range, file);
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(pool->Lookup("h" + std::to_string(i)), IP(("198.18.0." + std::to_string(4 + i)).c_str()));
    pool->StoreState();
    ASSERT_TRUE(file->Close().has_value());
  }
  {
    auto file = Open();  // the process started again
    auto pool = *NewOnFile(range, file);
    EXPECT_EQ(pool->LookBack(IP("198.18.0.9")), "h5");
    EXPECT_EQ(pool->Lookup("H3"), IP("198.18.0.7"));
    EXPECT_EQ(pool->Lookup("new"), IP("198.18.0.14"));
    // The IPv6 pool has a bucket of its own.
    auto pool6 = *NewOnFile(*Prefix::Parse("fdfe:dcba:9876::1/64"), file);
    EXPECT_EQ(pool6->Lookup("h0"), IP("fdfe:dcba:9876::4"));
    EXPECT_EQ(pool->LookBack(IP("198.18.0.4")), "h0");
    pool->StoreState();
    ASSERT_TRUE(file->Close().has_value());
  }
  {
    auto file = Open();
    auto moved = *NewOnFile(*Prefix::Parse("10.20.0.0/16"), file);  // the range was changed
    EXPECT_FALSE(moved->LookBack(IP("198.18.0.4")));
    EXPECT_EQ(moved->Lookup("h0"), IP("10.20.0.4"));
  }
}

TEST_F(PersistentPool, WrapAroundIsRememberedAndFlushStartsOver) {
  const auto range = *Prefix::Parse("10.0.0.0/29");
  {
    auto file = Open();
    auto pool = *NewOnFile(range, file);
    for (const char* h : {"a", "b", "c", "d"}) pool->Lookup(h);  // d took 10.0.0.4 from a
    pool->StoreState();
    ASSERT_TRUE(file->Close().has_value());
  }
  auto file = Open();
  auto pool = *NewOnFile(range, file);
  EXPECT_EQ(pool->Lookup("e"), IP("10.0.0.5"));
  EXPECT_FALSE(pool->Lookup("b") == IP("10.0.0.5"));  // b lost its address to e
  ASSERT_TRUE(pool->FlushFakeIP().has_value());
  EXPECT_FALSE(pool->LookBack(IP("10.0.0.4")));
  EXPECT_EQ(pool->Lookup("f"), IP("10.0.0.4"));
}

TEST(PersistentPoolWithoutFile, HandsOutInOrderAndFindsNothing) {
  auto file = cachefile::CacheFile::Open("/proc/no-such-dir/cache.db", std::chrono::milliseconds(10));
  ASSERT_FALSE(file->HasStore());
  auto pool = *NewOnFile(*Prefix::Parse("198.18.0.1/16"), file);
  EXPECT_EQ(pool->Lookup("a"), IP("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("a"), IP("198.18.0.5"));
  EXPECT_FALSE(pool->LookBack(IP("198.18.0.4")));
  EXPECT_TRUE(pool->FlushFakeIP().has_value());
}

}  // namespace
}  // namespace zelk::fakeip
