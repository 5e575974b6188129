// The pool's choice of client, its idle sweep and its answer to a full client, with clients
// that only count (no network): which one is chosen is what the test looks at.
#include "kernel/transport/tuic/pool_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "kernel/common/testing/run_task.h"

namespace zelk::tuic {
namespace {

using zelk::testing::RunTask;
using namespace std::chrono_literals;

class CountingClient final : public types::Client {
 public:
  explicit CountingClient(int id) : id(id) {}
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, api::MetadataPtr) override {
    ++dials;
    if (full) co_return Fail(types::ErrTooManyOpenStreams());
    co_return Fail(Error(fmt::format("dialed through {}", id)));
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, api::MetadataPtr) override {
    ++dials;
    if (full) co_return Fail(types::ErrTooManyOpenStreams());
    co_return Fail(Error(fmt::format("listened through {}", id)));
  }
  int64_t OpenStreams() const override { return open; }
  std::chrono::steady_clock::time_point LastVisited() const override { return last; }
  void SetLastVisited(std::chrono::steady_clock::time_point t) override { last = t; }
  void Close() override { closed = true; }

  int id;
  int64_t open = 0;
  bool full = false;
  bool closed = false;
  std::atomic<int> dials = 0;  // dialled from several threads at once by the shared-client test
  std::chrono::steady_clock::time_point last;
};

struct Fixture {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::vector<std::shared_ptr<CountingClient>> made;
  bool next_full = false;
  PoolClient pool{[this](bool) {
                    made.push_back(std::make_shared<CountingClient>(int(made.size())));
                    made.back()->full = next_full;
                    return made.back();
                  },
                  [this] { return now; }};

  std::string Dial() {
    return RunTask([&]() -> netio::Task<std::string> {
      auto r = co_await pool.DialContext(Context::Background(), std::make_shared<api::Metadata>());
      co_return r ? "" : r.error().Message();
    });
  }
  std::string Listen() {
    return RunTask([&]() -> netio::Task<std::string> {
      auto r = co_await pool.ListenPacket(Context::Background(), std::make_shared<api::Metadata>());
      co_return r ? "" : r.error().Message();
    });
  }
};

TEST(TuicPool, TcpAndUdpGetClientsOfTheirOwn) {
  Fixture f;
  EXPECT_EQ(f.Dial(), "dialed through 0");
  EXPECT_EQ(f.Listen(), "listened through 1");
  EXPECT_EQ(f.pool.Clients(false).size(), 1u);
  EXPECT_EQ(f.pool.Clients(true).size(), 1u);
  EXPECT_EQ(f.Dial(), "dialed through 0");
}

TEST(TuicPool, TheLeastLoadedIsChosenAndOnATieTheNewest) {
  struct Case {
    int64_t newer, older;
    std::string through;
  } cases[] = {{0, 0, "dialed through 1"}, {2, 1, "dialed through 0"}, {1, 2, "dialed through 1"}};
  for (const auto& c : cases) {
    Fixture f;
    f.next_full = true;
    EXPECT_EQ(f.Dial(), "tuic: too many open streams");  // 0 full: 1 made at the front, full too
    ASSERT_EQ(f.made.size(), 2u);
    f.made[0]->full = f.made[1]->full = false;
    f.made[1]->open = c.newer;
    f.made[0]->open = c.older;
    EXPECT_EQ(f.Dial(), c.through) << c.newer << " " << c.older;
  }
}

TEST(TuicPool, AFullClientMakesOneFreshClientAndItsRefusalIsReturned) {
  Fixture f;
  EXPECT_EQ(f.Dial(), "dialed through 0");
  f.made[0]->full = true;
  EXPECT_EQ(f.Dial(), "dialed through 1");
  EXPECT_EQ(f.pool.Clients(false).front(), f.made[1]);
  f.made[0]->open = f.made[1]->open = 5;
  f.made[0]->full = f.made[1]->full = true;
  f.next_full = true;
  EXPECT_EQ(f.Dial(), "tuic: too many open streams");
  EXPECT_EQ(f.made.size(), 3u);
  EXPECT_EQ(f.made[2]->dials, 1);
}

// Dials that come at once to an empty pool share the one client the first of them makes: the
// maker is slow, so without the shared lock every thread would find the pool empty.
TEST(TuicPool, DialsThatFindThePoolEmptyAtOnceShareOneClient) {
  std::atomic<int> made{0};
  PoolClient pool{[&](bool) -> types::ClientPtr {
                    ++made;
                    std::this_thread::sleep_for(20ms);
                    return std::make_shared<CountingClient>(0);
                  },
                  [] { return std::chrono::steady_clock::now(); }};
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      RunTask([&]() -> netio::Task<void> {
        (void)co_await pool.DialContext(Context::Background(), std::make_shared<api::Metadata>());
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(pool.Clients(false).size(), 1u);
}

TEST(TuicPool, IdleClientsAreClosedAfterThirtyMinutes) {
  for (auto [idle, swept] : {std::pair{31min, true}, {29min, false}}) {
    Fixture f;
    EXPECT_EQ(f.Dial(), "dialed through 0");
    f.made[0]->full = true;
    EXPECT_EQ(f.Dial(), "dialed through 1");
    f.made[0]->full = false;
    // Client 0 last used `idle` ago, client 1 now: 1 is chosen (newer on the tie), 0 swept or kept.
    f.made[0]->last = f.now;
    f.now += idle;
    f.made[1]->last = f.now;
    EXPECT_EQ(f.Dial(), "dialed through 1");
    EXPECT_EQ(f.made[0]->closed, swept) << idle.count();
    EXPECT_EQ(f.pool.Clients(false).size(), swept ? 1u : 2u);
  }
}

}  // namespace
}  // namespace zelk::tuic
