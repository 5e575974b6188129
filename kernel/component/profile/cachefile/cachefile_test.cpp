/*
 * Checks CacheFile against real files in a directory made for each test. The fixture opens the
 * file with a clock the test moves by hand, so eviction by age is repeatable, and LogCapture lets
 * a test assert on failures that are only logged. Some tests first plant contents through Store or
 * straight into the file. Such a writer must be gone before CacheFile opens the path, since the
 * lock is exclusive even within one process.
 */
#include "kernel/component/profile/cachefile/cachefile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kernel/common/log/log.h"
#include "kernel/component/profile/profile.h"

namespace zelk::cachefile {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

netio::IPAddr IP(const char* text) { return *netio::ParseIP(text); }

// Log lines published while it lives.
class LogCapture {
 public:
  LogCapture() : sub_(log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }
  // Looks through the lines already received, then takes more until one matches. Lines read on the
  // way are kept, so calls may ask for messages in another order than they were logged. Without a
  // match it gives up after 2 seconds with no new line.
  bool Saw(std::string_view text) {
    for (const auto& line : seen_) {
      if (line.find(text) != std::string::npos) return true;
    }
    while (auto e = sub_.ReceiveFor(2s)) {
      seen_.push_back(e->Payload);
      if (e->Payload.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> seen_;
};

class CacheFileTest : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent test processes apart. The selection switch is
  // process-wide, so it is set here and again in TearDown; a test that turned it off would
  // otherwise affect the next one.
  void SetUp() override {
    // Memory-backed when there is one: every commit is synced.
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    dir_ = base / ("cachefile_test_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "cache.db").string();
    profile::StoreSelected.Store(true);
  }
  void TearDown() override {
    profile::StoreSelected.Store(true);
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<CacheFile> Open() {
    // The clock reads now_ at each call, so moving now_ takes effect on a file already open, and
    // the CacheFile must not use its clock after the fixture is gone.
    return CacheFile::Open(path_, 1s, [this] { return now_; });
  }

  std::filesystem::path dir_;
  std::string path_;
  TimePoint now_ = TimePoint(std::chrono::seconds(1700000000));
};

TEST_F(CacheFileTest, EverythingSurvivesReopening) {
  EtagWithHash etag;
  for (int i = 0; i < 16; ++i) etag.Hash[i] = static_cast<uint8_t>(i * 7);
  etag.ETag = "W/\"abc\"";
  // Odd nanoseconds, so the comparison after reopening fails if the stored time is rounded.
  etag.Time = TimePoint(std::chrono::nanoseconds(1700000000123456789));
  {
    // This instance has to give up its store before the file is opened again: a lock still held
    // would make the second Open time out.
    auto c = Open();
    ASSERT_TRUE(c->HasStore());
    c->SetSelected("Proxy", "node-1");
    c->SetSelected("Auto", "node-2");
    c->SetETagWithHash("https://example.com/rules.yaml", etag);
    c->SetSubscriptionInfo("provider", "upload=1; download=2; total=3; expire=4");
    c->SetStorage("ui", "{\"theme\":\"dark\"}");
    auto v4 = c->FakeIpStore();
    v4.PutByHost("a.example.com", IP("198.18.0.5"));
    v4.PutByIP(IP("198.18.0.5"), "a.example.com");
    auto v6 = c->FakeIpStore6();
    v6.PutByHost("b.example.com", IP("fc00::5"));
    v6.PutByIP(IP("fc00::5"), "b.example.com");
    ASSERT_TRUE(c->Close());
    EXPECT_FALSE(c->HasStore());
    c->SetSelected("Proxy", "after-close");  // no store: nothing happens
  }
  auto c = Open();
  ASSERT_TRUE(c->HasStore());
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{{"Auto", "node-2"}, {"Proxy", "node-1"}}));
  EXPECT_EQ(c->GetETagWithHash("https://example.com/rules.yaml"), etag);
  EXPECT_EQ(c->GetETagWithHash("https://example.com/other"), EtagWithHash{});
  EXPECT_EQ(c->GetSubscriptionInfo("provider"), "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(c->GetSubscriptionInfo("missing"), "");
  EXPECT_EQ(c->GetStorage("ui"), "{\"theme\":\"dark\"}");
  EXPECT_EQ(c->GetStorage("missing"), std::nullopt);
  EXPECT_EQ(c->FakeIpStore().GetByHost("a.example.com"), IP("198.18.0.5"));
  EXPECT_EQ(c->FakeIpStore().GetByIP(IP("198.18.0.5")), "a.example.com");
  EXPECT_EQ(c->FakeIpStore6().GetByHost("b.example.com"), IP("fc00::5"));
  EXPECT_EQ(c->FakeIpStore6().GetByIP(IP("fc00::5")), "b.example.com");
  EXPECT_EQ(c->FakeIpStore().GetByHost("b.example.com"), std::nullopt);  // buckets are apart
}

TEST_F(CacheFileTest, SelectionSwitch) {
  auto c = Open();
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{}));
  profile::StoreSelected.Store(false);
  // Dropped, not postponed: the map is still empty once the switch is on again.
  c->SetSelected("Proxy", "node-1");
  EXPECT_EQ(c->SelectedMap(), std::nullopt);
  profile::StoreSelected.Store(true);
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{}));
  c->SetSelected("Proxy", "node-1");
  profile::StoreSelected.Store(false);
  EXPECT_EQ(c->SelectedMap(), std::nullopt);
  profile::StoreSelected.Store(true);
  EXPECT_EQ(c->SelectedMap()->at("Proxy"), "node-1");
}

TEST_F(CacheFileTest, FakeIpValues) {
  auto c = Open();
  auto s = c->FakeIpStore();
  // An IPv4-mapped address is kept as its 16 bytes and reads back as IPv6.
  s.PutByHost("mapped.example", IP("::ffff:198.18.0.9"));
  auto mapped = s.GetByHost("mapped.example");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->is_v6());
  EXPECT_EQ(*mapped, IP("::ffff:198.18.0.9"));
  EXPECT_EQ(AddressBytes(IP("198.18.0.9")).size(), 4u);
  EXPECT_EQ(AddressBytes(IP("::ffff:198.18.0.9")).size(), 16u);

  s.PutByHost("keep.example", IP("198.18.0.1"));
  s.PutByIP(IP("198.18.0.1"), "keep.example");
  s.PutByHost("gone.example", IP("198.18.0.2"));
  s.PutByIP(IP("198.18.0.2"), "gone.example");
  s.DelByIP(IP("198.18.0.99"));  // no entry: nothing else goes
  EXPECT_EQ(s.GetByHost("keep.example"), IP("198.18.0.1"));
  s.DelByIP(IP("198.18.0.2"));
  EXPECT_EQ(s.GetByIP(IP("198.18.0.2")), std::nullopt);
  EXPECT_EQ(s.GetByHost("gone.example"), std::nullopt);
  EXPECT_EQ(s.GetByHost("keep.example"), IP("198.18.0.1"));

  EXPECT_EQ(&s.File(), c.get());
  EXPECT_TRUE(s.FlushFakeIP());
  EXPECT_EQ(s.GetByHost("keep.example"), std::nullopt);
  EXPECT_TRUE(s.FlushFakeIP());
}

TEST_F(CacheFileTest, StorageLimits) {
  LogCapture logs;
  auto c = Open();
  const std::string key64(64, 'k'), key65(65, 'k');
  c->SetStorage(key64, "1");
  EXPECT_EQ(c->GetStorage(key64), "1");
  c->SetStorage(key65, "1");
  EXPECT_EQ(c->GetStorage(key65), std::nullopt);
  EXPECT_TRUE(logs.Saw("[CacheFile] skip storage for key " + key65 + ": key exceeds 64 bytes"));
  c->SetStorage("big", std::string(kStorageMaxDataBytes + 1, 'x'));
  EXPECT_TRUE(logs.Saw("[CacheFile] skip storage for key big: payload exceeds 1048576 bytes"));
  EXPECT_EQ(c->GetStorage("big"), std::nullopt);

  // Its single byte goes too, so the sums below start from zero.
  c->DeleteStorage(key64);
  EXPECT_EQ(c->GetStorage(key64), std::nullopt);

  // An overwrite does not count against the limits; entries of one instant go in key order.
  c->SetStorage("b", std::string(100, 'b'));
  c->SetStorage("a", std::string(100, 'a'));
  now_ += 1s;
  c->SetStorage("c", std::string(100, 'c'));
  // With a and b this makes 100 + 100 + 1048376 = 1048576 bytes, exactly the limit. Counting the
  // 100 bytes being replaced would give 1048676 and force an eviction, so a and b must both still
  // be there.
  c->SetStorage("c", std::string(kStorageMaxDataBytes - 200, 'c'));
  ASSERT_TRUE(c->GetStorage("a"));
  ASSERT_TRUE(c->GetStorage("b"));
  now_ += 1s;
  // This is 50 bytes more than fit. a and b are the oldest and a comes first by key; dropping its
  // 100 bytes brings the total to 1048526, so b stays.
  c->SetStorage("d", std::string(50, 'd'));
  EXPECT_TRUE(logs.Saw("[CacheFile] evict storage entry a to make room for d"));
  EXPECT_EQ(c->GetStorage("a"), std::nullopt);
  ASSERT_TRUE(c->GetStorage("b"));
  EXPECT_EQ(c->GetStorage("c")->size(), kStorageMaxDataBytes - 200);

  // Exactly 1 MiB evicts everything else.
  c->SetStorage("full", std::string(kStorageMaxDataBytes, 'f'));
  EXPECT_EQ(c->GetStorage("full")->size(), kStorageMaxDataBytes);
  for (const char* k : {"b", "c", "d"}) EXPECT_EQ(c->GetStorage(k), std::nullopt) << k;
}

// Fills the bucket to its 16384 entries, then checks that one new key evicts exactly one entry.
// The times rise with the index and all lie before the fixture's clock, so key00000 is the oldest
// and key00001 the next.
TEST_F(CacheFileTest, EntryCountLimitEvictsExactlyTheOldest) {
  {
    // Fill the bucket in one transaction through the store itself.
    auto store = Store::Open(path_, 1s);
    ASSERT_TRUE(store);
    // One transaction means one synced commit instead of 16384. A failed Put returns its error,
    // which rolls the whole fill back.
    auto filled = (*store)->Batch([](Txn& t) -> Result<void> {
      for (size_t i = 0; i < kStorageMaxEntries; ++i) {
        const auto at = TimePoint(std::chrono::seconds(1000 + static_cast<int64_t>(i)));
        auto ok = t.Put(Bucket::Storage, fmt::format("key{:05}", i), EncodeStorageData({"x", at}));
        if (!ok) return ok;
      }
      return {};
    });
    ASSERT_TRUE(filled) << filled.error().Message();
  }
  auto c = Open();
  c->SetStorage("key00005", "y");  // an overwrite evicts nothing
  EXPECT_EQ(c->GetStorage("key00000"), "x");
  c->SetStorage("new", "z");
  EXPECT_EQ(c->GetStorage("key00000"), std::nullopt);
  EXPECT_EQ(c->GetStorage("key00001"), "x");
  EXPECT_EQ(c->GetStorage("new"), "z");
}

// A bad storage entry is met in two ways: bad by reading its own key, bad2 while SetStorage stores
// a different key.
TEST_F(CacheFileTest, UndecodableStorageEntryIsDropped) {
  {
    auto store = Store::Open(path_, 1s);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Batch([](Txn& t) -> Result<void> {
      auto ok = t.Put(Bucket::Storage, "bad", "\xc1not msgpack");
      if (!ok) return ok;
      ok = t.Put(Bucket::Storage, "bad2", "\x82");
      if (!ok) return ok;
      ok = t.Put(Bucket::FakeIP, "short.example", "abc");  // no address of 4 or 16 bytes
      if (!ok) return ok;
      // The literal is split because a, b and c are hex digits: joined to the escape before them
      // they would be read as part of it.
      return t.Put(Bucket::ETag, "u",
                   "\x83\xa4Hash\xc4\x03"
                   "abc");
    }));
  }
  LogCapture logs;
  auto c = Open();
  EXPECT_EQ(c->GetStorage("bad"), std::nullopt);
  EXPECT_TRUE(logs.Saw("[CacheFile] read cache for key bad failed: "));
  c->SetStorage("good", "1");
  EXPECT_TRUE(logs.Saw("[CacheFile] drop corrupted storage entry bad2: "));
  EXPECT_EQ(c->GetStorage("good"), "1");
  EXPECT_EQ(c->FakeIpStore().GetByHost("short.example"), std::nullopt);
  EXPECT_EQ(c->GetETagWithHash("u"), EtagWithHash{});  // invalid hash length: zero record
}

TEST_F(CacheFileTest, ForeignFileIsReplaced) {
  std::ofstream(path_, std::ios::binary) << std::string(20000, 'G');
  LogCapture logs;
  auto c = Open();
  ASSERT_TRUE(c->HasStore());
  EXPECT_TRUE(logs.Saw("[CacheFile] remove invalid cache file and create new one"));
  c->SetSubscriptionInfo("p", "v");
  EXPECT_EQ(c->GetSubscriptionInfo("p"), "v");
}

// Damage at the meta pages, branch and leaf pages, overflow pages and the free list: every
// case is caught when the file is opened, and the file is started anew.
TEST_F(CacheFileTest, DamagedStoreIsReplaced) {
  // Each write covers 8192 bytes, so offset 4096 reaches up to 12287. The first 4096 bytes of the
  // file stay intact in all rounds.
  for (std::streamoff offset : {4096, 12288, 16384, 24576, 40960, 81920}) {
    std::filesystem::remove(path_);
    {
      auto c = Open();
      // On 4 KiB pages 3000 bytes are too many for a leaf, so LMDB puts each value on an overflow
      // page.
      for (int i = 0; i < 40; ++i) c->SetStorage(fmt::format("k{}", i), std::string(3000, 'v'));
      for (int i = 0; i < 10; ++i) c->DeleteStorage(fmt::format("k{}", i));  // fills the free list
    }
    {
      // Opening for both input and output keeps the contents; output alone would truncate the
      // file. The stream closes with this block, so the junk is written before Open runs.
      std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(offset);
      const std::string junk(8 * 1024, '\xa5');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto c = Open();
    ASSERT_TRUE(c->HasStore()) << offset;
    c->SetStorage("after", "1");
    EXPECT_EQ(c->GetStorage("after"), "1") << offset;
    // k20 was not among the deleted keys, so its absence shows that the file was started anew.
    EXPECT_EQ(c->GetStorage("k20"), std::nullopt) << offset;
    c->FakeIpStore().PutByHost("x.example", IP("198.18.0.1"));
    EXPECT_EQ(c->FakeIpStore().GetByHost("x.example"), IP("198.18.0.1"));
  }
}

TEST_F(CacheFileTest, UnopenableFileMakesEverythingANoOp) {
  LogCapture logs;
  // The parent directory does not exist, so even O_CREAT fails. Store::Open does not report that
  // as an invalid file, so nothing is replaced.
  auto c = CacheFile::Open((dir_ / "missing" / "cache.db").string());
  EXPECT_FALSE(c->HasStore());
  EXPECT_TRUE(logs.Saw("[CacheFile] can't open cache file: "));
  c->SetSelected("g", "m");
  EXPECT_EQ(c->SelectedMap(), std::nullopt);
  c->SetStorage("k", "v");
  EXPECT_EQ(c->GetStorage("k"), std::nullopt);
  EXPECT_EQ(c->GetETagWithHash("u"), EtagWithHash{});
  EXPECT_EQ(c->FakeIpStore().GetByHost("h"), std::nullopt);
  EXPECT_TRUE(c->FakeIpStore().FlushFakeIP());
  EXPECT_TRUE(c->Close());
}

TEST_F(CacheFileTest, LockedByAnotherHolderGivesUpAfterTheWait) {
  // flock belongs to the open file description, so this descriptor blocks the one Store::Open
  // makes although both are in the same process.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  auto c = CacheFile::Open(path_, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(c->HasStore());
  c->SetSubscriptionInfo("p", "v");
  EXPECT_EQ(c->GetSubscriptionInfo("p"), "");
  ::close(fd);
  // With the only locked descriptor closed the lock is free. The file still has zero bytes, which
  // Store::Open takes as new.
  EXPECT_TRUE(Open()->HasStore());
}

TEST_F(CacheFileTest, ConcurrentWritersAllLand) {
  auto c = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      auto s = c->FakeIpStore();
      for (int i = 0; i < 20; ++i) {
        const auto ip = boost::asio::ip::make_address_v4(0xC6120000u + t * 256 + i);
        const std::string host = fmt::format("h{}-{}.example", t, i);
        s.PutByHost(host, ip);
        s.PutByIP(ip, host);
        (void)s.GetByIP(ip);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 20; ++i) {
      const auto ip = boost::asio::ip::make_address_v4(0xC6120000u + t * 256 + i);
      EXPECT_EQ(c->FakeIpStore().GetByIP(ip), fmt::format("h{}-{}.example", t, i));
    }
  }
}

}  // namespace
}  // namespace zelk::cachefile
