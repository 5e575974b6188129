#include "kernel/component/memory/memory.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmake/asio_descriptor_states.h"
#include "kernel/common/xsync/block_cache.h"
#include "kernel/common/xsync/ebr.h"

namespace zelk::memory {
namespace {

namespace fs = std::filesystem;

// Sets HOST_PROC for one test and restores the previous value.
class HostProc {
 public:
  explicit HostProc(const std::string& value) {
    if (const char* old = std::getenv("HOST_PROC")) old_ = old;
    ::setenv("HOST_PROC", value.c_str(), 1);
  }
  ~HostProc() {
    if (old_) {
      ::setenv("HOST_PROC", old_->c_str(), 1);
    } else {
      ::unsetenv("HOST_PROC");
    }
  }

 private:
  std::optional<std::string> old_;
};

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("host-proc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "42");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(ParseStatmTest, PagesTimesPageSize) {
  auto m = ParseStatm("2000 500 300 10 0 200 0\n", 4096);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->VMS, 2000u * 4096u);
  EXPECT_EQ(m->RSS, 500u * 4096u);
}

TEST(ParseStatmTest, MalformedContents) {
  struct Case {
    const char* contents;
    const char* error;
  } cases[] = {
      {"", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"2000", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"2000\n", "strconv.ParseUint: parsing \"2000\\n\": invalid syntax"},
      {"x 500", "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"2000  500", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-1 5", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"1 99999999999999999999", "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto m = ParseStatm(c.contents, 4096);
    ASSERT_FALSE(m.has_value()) << c.contents;
    EXPECT_EQ(m.error().Message(), c.error);
  }
}

TEST_F(MemoryTest, ReadsStatmUnderHostProc) {
  std::ofstream(root_ / "42" / "statm") << "2000 500 300 10 0 200 0\n";
  HostProc env(root_.string());
  auto m = GetMemoryInfo(42);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->VMS, 2000 * PageSize());
  EXPECT_EQ(m->RSS, 500 * PageSize());
}

TEST_F(MemoryTest, MissingProcessFailsWithTheReadError) {
  HostProc env(root_.string());
  auto m = GetMemoryInfo(43);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "open " + (root_ / "43" / "statm").string() + ": no such file or directory");
  EXPECT_EQ(m.error().Kind(), ErrorKind::kNotFound);
}

TEST(GetMemoryInfoTest, OwnProcess) {
  HostProc env("");  // empty means /proc
  auto m = GetMemoryInfo(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_GT(m->RSS, 0u);
  EXPECT_GE(m->VMS, m->RSS);
  EXPECT_EQ(m->RSS % PageSize(), 0u);
  EXPECT_EQ(PageSize(), static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
}

TEST(MemoryInfoStatTest, Json) {
  MemoryInfoStat m{1, 2};
  nlohmann::json j = m;
  EXPECT_EQ(j.dump(), R"({"rss":1,"vms":2})");
  EXPECT_EQ(j.get<MemoryInfoStat>(), m);
  EXPECT_EQ(nlohmann::json::parse(R"({"rss":"x"})").get<MemoryInfoStat>(), MemoryInfoStat{});
}

struct Counted {
  std::atomic<int>* freed;
  ~Counted() { freed->fetch_add(1); }
};

// The release after a burst reaches the caches of every I/O thread, not only its own thread's:
// an I/O thread's last map entries retired and its cached blocks are freed by it.
TEST(ReleaseFreeMemoryTest, TrimsTheCachesOfEveryIoThread) {
  constexpr int kThreads = 3;
  constexpr int kRetired = 10;  // below a reclamation batch: they wait for the next one
  // I/O threads' contexts, served as a runtime's are, and withdrawn after their shutdown.
  struct IoThread : boost::asio::io_context {
    IoThread() : io_context(1) { asio_states::ServeReleases(*this); }
    ~IoThread() {
      shutdown();
      asio_states::WithdrawReleases(*this);
    }
  };
  std::vector<std::unique_ptr<IoThread>> ios;
  std::vector<std::thread> threads;
  std::atomic<int> freed{0};
  for (int t = 0; t < kThreads; ++t) ios.push_back(std::make_unique<IoThread>());
  // Runs `f` on each I/O thread and waits for all of them.
  auto onEach = [&](auto f) {
    std::vector<std::promise<void>> done(ios.size());
    for (size_t i = 0; i < ios.size(); ++i) {
      boost::asio::post(*ios[i], [&, i] {
        f();
        done[i].set_value();
      });
    }
    for (auto& d : done) d.get_future().wait();
  };
  auto work = std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>();
  for (auto& io : ios) {
    work.push_back(boost::asio::make_work_guard(*io));
    threads.emplace_back([&io = *io] { io.run(); });
  }
  onEach([&] {
    for (int i = 0; i < kRetired; ++i) {
      xsync::ebr::Guard g;
      g.Retire(new Counted{&freed});
    }
    for (int i = 0; i < 4; ++i) xsync::blockcache::FreeTo(xsync::blockcache::tCache, ::operator new(48), 48);
  });
  EXPECT_EQ(freed.load(), 0) << "a part of a batch waits";

  // A thread's trim frees its retirements only once every thread has moved past their epoch;
  // the trims run on all threads at once, so one may find another still pinned and leave its
  // part to the next release. Each release waits for the threads a while only, and each trim
  // runs in two hops on its thread, so two rounds of tasks there come after it.
  for (int release = 0; release < 20 && freed.load() < kThreads * kRetired; ++release) {
    ReleaseFreeMemory();
    onEach([] {});
    onEach([] {});
  }
  EXPECT_EQ(freed.load(), kThreads * kRetired);
  std::atomic<uint32_t> cached{0};
  std::atomic<size_t> pending{0};
  onEach([&] {
    cached += xsync::blockcache::tCache.count[xsync::blockcache::ClassOf(48)];
    pending += xsync::ebr::PendingForTesting();
  });
  EXPECT_EQ(cached.load(), 0u);
  EXPECT_EQ(pending.load(), 0u);

  work.clear();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace zelk::memory
