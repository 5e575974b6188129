/*
 * Runs Fetcher<std::string> end to end against real files in a temporary directory and an HTTP
 * server on the loopback address. Each test builds a fetcher on a vehicle, runs Initial, Update or
 * SideUpdate to its end on the test runtime, and then checks the traces left behind: the
 * recorder's parses and updates, the local copy's text and times, and the requests the server saw.
 * Pull loops and the file watcher work in the background, so the recorder and the remote are
 * shared objects with locks, and tests poll for expected changes with a deadline.
 */
#include "kernel/component/resource/fetcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kernel/component/resource/file.h"
#include "kernel/component/resource/test_cache.h"
#include "kernel/component/resource/test_http_server.h"
#include "kernel/component/resource/vehicle.h"

namespace zelk::resource {
namespace {

using namespace std::chrono_literals;
using testing::ScopedCache;
using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;
using testing::TestRuntime;

// Content is the document's text; a document containing "bad" does not parse. Shared with
// the callbacks, which a pull still in flight may call after the test's fetcher is gone.
struct Recorder : std::enable_shared_from_this<Recorder> {
  // Atomic because the parser may count on a runtime thread while the test thread reads.
  std::atomic<int> parses{0};
  std::mutex mu;
  std::vector<std::string> updates;

  Fetcher<std::string>::Parser Parser() {
    // The lambda owns a share of the recorder, so the recorder must itself be held by a
    // shared_ptr; on a plain local object shared_from_this throws std::bad_weak_ptr.
    return [self = shared_from_this()](std::string_view text) -> Result<std::string> {
      // Counted before the check, so a document that fails to parse counts too.
      ++self->parses;
      if (text.find("bad") != std::string_view::npos) return Fail(Error("bad document"));
      return std::string(text);
    };
  }
  Fetcher<std::string>::OnUpdate OnUpdate() {
    return [self = shared_from_this()](const std::string& v) {
      std::lock_guard lock(self->mu);
      self->updates.push_back(v);
    };
  }
  // Returns a copy, so a test can compare it after the lock is released while callbacks go on
  // appending.
  std::vector<std::string> Updates() {
    std::lock_guard lock(mu);
    return updates;
  }
};

// The body the test server sends, changed by the test.
struct Remote {
  std::mutex mu;
  int status = 200;
  std::string body = "v1";
  void Set(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
  TestReply Reply() {
    std::lock_guard lock(mu);
    // Every status but 200 gets the 500 reason phrase, so tests should set only 200 or 500.
    // FailingRemoteAtStartIsRetriedAtOnce compares the whole "500 Internal Server Error" text.
    return TestReply{status, status == 200 ? "OK" : "Internal Server Error", {}, body};
  }
};

// Polls every 10 ms. The last call after the deadline catches a condition that came true during
// the final sleep.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds within = 3s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class FetcherTest : public ::testing::Test {
 protected:
  FetcherTest() {
    // The process id keeps test processes that run side by side out of each other's files. Tests
    // in one process use the same path in turn, and the destructor empties it between them.
    dir_ = std::filesystem::temp_directory_path() / ("fetcher-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~FetcherTest() override { std::filesystem::remove_all(dir_); }

  std::string Local() const { return (dir_ / "copy.txt").string(); }
  void WriteLocal(const std::string& text) { std::ofstream(Local(), std::ios::trunc) << text; }
  // Any read failure shows up as "<missing>", so a comparison fails with a readable value.
  std::string ReadLocal() { return ReadFile(Local()).value_or("<missing>"); }

  std::unique_ptr<Fetcher<std::string>> HttpFetcher(const std::string& url, Duration interval) {
    HTTPVehicle::Options o;
    o.Url = url;
    o.Path = Local();
    o.Timeout = 2s;
    return std::make_unique<Fetcher<std::string>>("sub", interval, std::make_shared<HTTPVehicle>(o), BundleOpener(),
                                                  rec_->Parser(), rec_->OnUpdate());
  }

  // Declared first, so it starts before the cache is installed and stops after the other members
  // are gone. Tasks still running in between depend on their own shares of the recorder and the
  // remote.
  TestRuntime rt_;
  ScopedCache cache_;
  std::filesystem::path dir_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<Remote> remote_ = std::make_shared<Remote>();
};

TEST_F(FetcherTest, YoungLocalCopyLoadsWithoutNetwork) {
  TestHttpServer server(rt_, [remote = remote_](const TestRequest&) { return remote->Reply(); });
  WriteLocal("local");
  // The copy was written a moment ago, so its age is far below the one hour interval and no
  // refresh is due.
  auto f = HttpFetcher(server.Url("/s"), 1h);
  auto r = rt_.Run([&] { return f->Initial(); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "local");
  EXPECT_EQ(rec_->Updates(), std::vector<std::string>{"local"});
  // The update time is the file's modification time, not the moment of loading.
  EXPECT_EQ(f->UpdatedAt(), *ModTime(Local()));
  // Gives a wrongly started background pull time to reach the server; checked at once, the empty
  // list would prove little.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FetcherTest, MissingLocalCopyIsFetchedAndStored) {
  TestHttpServer server(rt_, [remote = remote_](const TestRequest&) { return remote->Reply(); });
  auto f = HttpFetcher(server.Url("/s"), Duration::zero());
  auto r = rt_.Run([&] { return f->Initial(); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "v1");
  EXPECT_EQ(ReadLocal(), "v1");

  // The same bytes again: no parse, no update, the copy's times are refreshed.
  TouchFile(Local(), std::chrono::system_clock::now() - 24h);
  // The remote answers 200 with the full body again, so the sameness has to be found from the
  // content's hash and not from a 304.
  auto same = rt_.Run([&] { return f->Update(); });
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Same);
  EXPECT_EQ(same->Content, "");
  EXPECT_EQ(rec_->parses.load(), 1);
  EXPECT_EQ(rec_->Updates().size(), 1u);
  // The copy was set back 24 hours above, so an age under one hour shows that Update touched it.
  EXPECT_LT(std::chrono::system_clock::now() - *ModTime(Local()), 1h);
}

TEST_F(FetcherTest, ParseErrorKeepsTheOldContent) {
  TestHttpServer server(rt_, [remote = remote_](const TestRequest&) { return remote->Reply(); });
  auto f = HttpFetcher(server.Url("/s"), Duration::zero());
  ASSERT_TRUE(rt_.Run([&] { return f->Initial(); }));
  remote_->Set(200, "bad v2");
  // The document arrives but does not parse. That counts as a failure and must leave both the
  // stored copy and the last update alone.
  auto r = rt_.Run([&] { return f->Update(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad document");
  EXPECT_EQ(f->FailedAttempts(), 1u);
  EXPECT_EQ(ReadLocal(), "v1");
  EXPECT_EQ(rec_->Updates(), std::vector<std::string>{"v1"});

  remote_->Set(500, "");
  EXPECT_FALSE(rt_.Run([&] { return f->Update(); }));
  // The count goes 1 for the parse error, 2 for the 500 reply, then 0 once "v3" loads. These exact
  // numbers hold only while nothing but the test's own calls pulls.
  EXPECT_EQ(f->FailedAttempts(), 2u);
  remote_->Set(200, "v3");
  auto ok = rt_.Run([&] { return f->Update(); });
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->Same);
  EXPECT_EQ(f->FailedAttempts(), 0u);
  EXPECT_EQ(ReadLocal(), "v3");
}

// Back-off from min(interval, 10 s) doubling up to the interval; a good load resets it.
TEST_F(FetcherTest, FailuresShortenTheNextPull) {
  remote_->Set(500, "");
  TestHttpServer server(rt_, [remote = remote_](const TestRequest&) { return remote->Reply(); });
  auto hourly = HttpFetcher(server.Url("/s"), 1h);
  auto fast = HttpFetcher(server.Url("/s"), 5s);
  EXPECT_EQ(hourly->NextPullDelay(), 1h);
  // The hourly fetcher starts from min(1 h, 10 s) = 10 s and doubles with each failure: 20, 40,
  // 80, 160 s. The 5 s fetcher starts from min(5 s, 10 s) = 5 s, which is already its interval, so
  // its wait cannot grow.
  const Duration want[] = {20s, 40s, 80s, 160s};
  for (Duration d : want) {
    // Initial is not called in this test; the only failures counted are those of these direct
    // updates, one per fetcher and round.
    EXPECT_FALSE(rt_.Run([&] { return hourly->Update(); }));
    EXPECT_FALSE(rt_.Run([&] { return fast->Update(); }));
    EXPECT_EQ(hourly->NextPullDelay(), d);
    EXPECT_EQ(fast->NextPullDelay(), 5s);
  }
  remote_->Set(200, "ok");
  EXPECT_TRUE(rt_.Run([&] { return hourly->Update(); }));
  EXPECT_EQ(hourly->NextPullDelay(), 1h);
}

TEST_F(FetcherTest, SideUpdateStoresAndTouches) {
  TestHttpServer server(rt_, [remote = remote_](const TestRequest&) { return remote->Reply(); });
  auto f = HttpFetcher(server.Url("/s"), Duration::zero());
  // The bytes come from the caller, so this path parses and stores without asking the server, as
  // the empty request list at the end confirms.
  auto r = rt_.Run([&] { return f->SideUpdate("side"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "side");
  EXPECT_EQ(ReadLocal(), "side");
  TouchFile(Local(), std::chrono::system_clock::now() - 24h);
  auto again = rt_.Run([&] { return f->SideUpdate("side"); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Same);
  EXPECT_LT(std::chrono::system_clock::now() - *ModTime(Local()), 1h);
  EXPECT_TRUE(server.Requests().empty());
}

// No copy and a failing remote: Initial fails, the loop pulls again at once (no update time
// yet), then once per interval: the interval stays below the 10 s back-off floor.
TEST_F(FetcherTest, FailingRemoteAtStartIsRetriedAtOnce) {
  remote_->Set(500, "");
  TestHttpServer server(rt_, [remote = remote_](const TestRequest&) { return remote->Reply(); });
  auto f = HttpFetcher(server.Url("/s"), 400ms);
  auto start = std::chrono::steady_clock::now();
  auto r = rt_.Run([&] { return f->Initial(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "500 Internal Server Error");
  ASSERT_TRUE(WaitFor([&] { return server.Requests().size() >= 2; }));
  // Just under the 400 ms interval: two requests within this time mean the second pull did not
  // wait for the interval.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 390ms);
  remote_->Set(200, "up");
  ASSERT_TRUE(WaitFor([&] { return rec_->Updates().size() == 1; }));
  EXPECT_EQ(rec_->Updates().at(0), "up");
  EXPECT_EQ(f->FailedAttempts(), 0u);
}

TEST_F(FetcherTest, PullLoopFollowsTheInterval) {
  TestHttpServer server(rt_, [remote = remote_](const TestRequest&) { return remote->Reply(); });
  auto f = HttpFetcher(server.Url("/s"), 150ms);
  ASSERT_TRUE(rt_.Run([&] { return f->Initial(); }));
  remote_->Set(200, "v2");
  ASSERT_TRUE(WaitFor([&] { return rec_->Updates().size() == 2; }));
  EXPECT_EQ(rec_->Updates().back(), "v2");
  // Four requests with only two parses, for "v1" and "v2", means later pulls of the same bytes
  // stopped at the hash.
  ASSERT_TRUE(WaitFor([&] { return server.Requests().size() >= 4; }));
  EXPECT_EQ(rec_->parses.load(), 2);  // unchanged pulls parse nothing
  ASSERT_TRUE(f->Close());
  // A request already under way at Close may still arrive, so the count is taken after a short
  // pause. The 400 ms that follow span more than two intervals of 150 ms, enough for a surviving
  // loop to show itself.
  std::this_thread::sleep_for(50ms);
  auto after = server.Requests().size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server.Requests().size(), after);
}

TEST_F(FetcherTest, OldLocalCopyIsRefreshedAtOnce) {
  TestHttpServer server(rt_, [remote = remote_](const TestRequest&) { return remote->Reply(); });
  WriteLocal("old");
  // Two hours old against a one hour interval: the copy is overdue, yet Initial still returns it
  // and leaves the refresh to the background.
  TouchFile(Local(), std::chrono::system_clock::now() - 2h);
  auto f = HttpFetcher(server.Url("/s"), 1h);
  auto r = rt_.Run([&] { return f->Initial(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "old");
  // The forced refresh, then a second pull at once (the first delay uses the old age).
  ASSERT_TRUE(WaitFor([&] { return server.Requests().size() >= 2; }));
  ASSERT_TRUE(WaitFor([&] { return ReadLocal() == "v1"; }));
  EXPECT_EQ(rec_->Updates(), (std::vector<std::string>{"old", "v1"}));
  // With the copy fresh again the next pull is about an hour away, so a third request here would
  // mean the loop is spinning.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(FetcherTest, UnparsableLocalCopyFallsBackToTheRemote) {
  TestHttpServer server(rt_, [remote = remote_](const TestRequest&) { return remote->Reply(); });
  // The word "bad" makes the recorder's parser refuse the copy, which sends Initial on to the
  // remote; the remote's body then overwrites the file.
  WriteLocal("bad local");
  auto f = HttpFetcher(server.Url("/s"), Duration::zero());
  auto r = rt_.Run([&] { return f->Initial(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "v1");
  EXPECT_EQ(ReadLocal(), "v1");
}

TEST_F(FetcherTest, OversizeLocalCopyIsNotReadAndTheRemoteReplacesIt) {
  TestHttpServer server(rt_, [remote = remote_](const TestRequest&) { return remote->Reply(); });
  WriteLocal("local");
  // Grows the file with zero bytes to one byte past the limit, the smallest size that is refused.
  // The text would still parse if it were read, so the single parse counted below shows that only
  // the remote's body got to the parser.
  std::filesystem::resize_file(Local(), static_cast<std::uintmax_t>(kMaxDocumentSize) + 1);
  auto f = HttpFetcher(server.Url("/s"), 1h);
  auto r = rt_.Run([&] { return f->Initial(); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "v1");
  EXPECT_EQ(rec_->parses.load(), 1);
  EXPECT_EQ(ReadLocal(), "v1");
}

TEST_F(FetcherTest, BundleSeedsAMissingCopy) {
  TestHttpServer server(rt_, [remote = remote_](const TestRequest&) { return remote->Reply(); });
  const std::string bundle = (dir_ / "bundle.txt").string();
  std::ofstream(bundle) << "bundled";
  HTTPVehicle::Options o;
  o.Url = server.Url("/s");
  o.Path = Local();
  Fetcher<std::string> f("rules", 1h, std::make_shared<HTTPVehicle>(o), BundleAt(bundle), rec_->Parser(),
                         rec_->OnUpdate());
  auto r = rt_.Run([&] { return f.Initial(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "bundled");
  EXPECT_EQ(ReadLocal(), "bundled");
  // The seeded content keeps the bundle's own time, so its age counts from the bundle's date and
  // not from the seeding.
  EXPECT_EQ(f.UpdatedAt(), *ModTime(bundle));
}

TEST_F(FetcherTest, WatchedFileReloadsOnceAfterABurst) {
  // The watcher's quiet time: a burst is writes closer together than this.
  constexpr auto kSettle = 100ms;
  // A busy machine may stretch a gap of the burst past the quiet time, and then two reloads
  // are right; such a round proves nothing and runs again with a fresh fetcher.
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 10) << "no burst of five writes 20 ms apart came through within the quiet time";
    // A fresh recorder for each round, so a late callback of the previous round's fetcher cannot
    // add to this round's counts.
    rec_ = std::make_shared<Recorder>();
    std::filesystem::remove(Local());
    Fetcher<std::string> f("file", 1h, std::make_shared<FileVehicle>(Local()), BundleOpener(), rec_->Parser(),
                           rec_->OnUpdate());
    // No file yet: Initial fails, but the watcher runs.
    auto r = rt_.Run([&] { return f.Initial(); });
    ASSERT_FALSE(r);
    auto last = std::chrono::steady_clock::now();
    // A zero of the clock's own duration type.
    auto widest = last - last;
    for (int i = 0; i < 5; ++i) {
      WriteLocal("edit " + std::to_string(i));
      const auto now = std::chrono::steady_clock::now();
      // The first write has no predecessor, so gaps are measured from the second one on.
      if (i > 0) widest = std::max(widest, now - last);
      last = now;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(WaitFor([&] { return !rec_->Updates().empty(); }, 20s));
    // Three quiet times long, so that a second reload would have shown up before the checks.
    std::this_thread::sleep_for(300ms);
    // Gaps of 75 ms or more are too near the 100 ms quiet time to judge; the planned gap is about
    // 20 ms.
    if (widest >= kSettle * 3 / 4) {
      ASSERT_TRUE(f.Close());
      continue;
    }
    EXPECT_EQ(rec_->Updates(), std::vector<std::string>{"edit 4"});
    EXPECT_EQ(rec_->parses.load(), 1);
    ASSERT_TRUE(f.Close());
    // Once closed, the watcher must not react: the update count stays at one.
    WriteLocal("after close");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec_->Updates().size(), 1u);
    break;
  }
}

}  // namespace
}  // namespace zelk::resource
