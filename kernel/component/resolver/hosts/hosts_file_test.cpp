/*
 * Checks the hosts file reader against real files in a temporary directory: what the parser
 * accepts, when the cache is served or renewed, and how lookups behave while the file is
 * rewritten. The fixture owns the directory and a clock that moves only when a test moves it, so
 * expiry is tested without waiting. Tests about parsing alone use the default clock.
 */
#include "kernel/component/resolver/hosts/hosts_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zelk::resolver::hosts {
namespace {

class HostsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() / ("hosts_file_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "hosts").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }

  // The reader holds a mutex and cannot be moved; returning it as a temporary builds it directly
  // in the caller's variable. Its clock reads the fixture's now_, so the fixture must outlive it.
  HostsFile Reader() {
    return HostsFile(path_, [this] { return now_; });
  }

  std::filesystem::path dir_;
  std::string path_;
  HostsFile::Clock::time_point now_{std::chrono::hours(1)};
};

// Both spellings of alpha.example.com share the key "alpha.example.com.", hence two addresses in
// file order. The carriage return before a line feed counts as a separator and does not end up in
// the name.
TEST_F(HostsFileTest, ParsesLinesFieldsAndComments) {
  Write(
      "127.0.0.1 localhost\n"
      "10.0.0.3\tAlpha.Example.COM  alias # comment 10.9.9.9 hidden.example\n"
      "not-an-ip beta.example.com\n"
      "# 10.0.0.4 commented.example\n"
      "10.0.0.5\n"
      "::ffff:1.2.3.4 mapped.example\r\n"
      "10.0.0.6 alpha.example.com.\n"
      "fe80::1 last.example");  // no final line feed
  HostsFile f(path_);
  EXPECT_EQ(f.Lookup("localhost"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(f.Lookup("alpha.example.com"), (std::vector<std::string>{"10.0.0.3", "10.0.0.6"}));
  EXPECT_EQ(f.Lookup("ALPHA.example.com."), (std::vector<std::string>{"10.0.0.3", "10.0.0.6"}));
  EXPECT_EQ(f.Lookup("alias"), std::vector<std::string>{"10.0.0.3"});
  EXPECT_TRUE(f.Lookup("hidden.example").empty());
  EXPECT_TRUE(f.Lookup("beta.example.com").empty());
  EXPECT_TRUE(f.Lookup("commented.example").empty());
  EXPECT_EQ(f.Lookup("mapped.example"), std::vector<std::string>{"::ffff:1.2.3.4"});
  EXPECT_EQ(f.Lookup("last.example"), std::vector<std::string>{"fe80::1"});
}

TEST_F(HostsFileTest, OverlongLineEndsTheReading) {
  // The second line is 9 + 70000 = 70009 bytes, above the limit of 65536, so the first line is
  // kept and the third is never parsed.
  Write("10.0.0.1 before.example\n10.0.0.2 " + std::string(70000, 'x') + "\n10.0.0.3 after.example\n");
  HostsFile f(path_);
  EXPECT_EQ(f.Lookup("before.example"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(f.Lookup("after.example").empty());
}

// Loaded at T, the names expire at T+5: T+4 still gives the old address, T+6 finds 20 bytes
// instead of 19 and reads again. The size differs on purpose, so the change shows even if both
// writes get the same modification time.
TEST_F(HostsFileTest, CacheServesFiveSecondsThenFollowsChanges) {
  Write("10.0.0.1 a.example\n");
  HostsFile f = Reader();
  EXPECT_EQ(f.Lookup("a.example"), std::vector<std::string>{"10.0.0.1"});
  Write("10.0.0.22 a.example\n");  // another size
  now_ += std::chrono::seconds(4);
  EXPECT_EQ(f.Lookup("a.example"), std::vector<std::string>{"10.0.0.1"});
  now_ += std::chrono::seconds(2);
  EXPECT_EQ(f.Lookup("a.example"), std::vector<std::string>{"10.0.0.22"});
  // Unchanged file: examined, not re-read, and served again.
  now_ += std::chrono::seconds(10);
  EXPECT_EQ(f.Lookup("a.example"), std::vector<std::string>{"10.0.0.22"});
}

TEST_F(HostsFileTest, MissingFileHasNoEntries) {
  HostsFile f = Reader();
  EXPECT_TRUE(f.Lookup("a.example").empty());
  Write("10.0.0.1 a.example\n");
  EXPECT_EQ(f.Lookup("a.example"), std::vector<std::string>{"10.0.0.1"});  // empty cache: re-read
}

TEST_F(HostsFileTest, ConcurrentLookupsWhileTheFileChanges) {
  Write("10.0.0.1 a.example\n");
  std::atomic<int64_t> ticks{0};
  // Every lookup sees the cache expired, so each one examines (and often re-reads) the file.
  HostsFile f(path_, [&ticks] { return HostsFile::Clock::time_point(std::chrono::seconds(6 * ++ticks)); });
  std::atomic<bool> writerDone{false};
  std::atomic<int> settledEmpty{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // During the rewrites a lookup may see the file truncated; once the writer is done, the
      // names must come back whatever was cached while it wrote.
      while (!writerDone.load()) f.Lookup("a.example");
      if (f.Lookup("a.example").empty()) ++settledEmpty;
    });
  }
  for (int i = 0; i < 50; ++i) Write(i % 2 ? "10.0.0.1 a.example\n" : "10.0.0.22 a.example\n");
  writerDone = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(settledEmpty.load(), 0);
  EXPECT_EQ(f.Lookup("a.example"), std::vector<std::string>{"10.0.0.1"});
}

TEST(AbsDomainNameTest, Forms) {
  EXPECT_EQ(AbsDomainName("LocalHost"), "localhost");
  EXPECT_EQ(AbsDomainName("A.b"), "a.b.");
  EXPECT_EQ(AbsDomainName("a.b."), "a.b.");
}

}  // namespace
}  // namespace zelk::resolver::hosts
