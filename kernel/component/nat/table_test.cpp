/*
 * Exercises the flow table and the write-back proxy with in-memory fakes, so no real socket takes
 * part. The table tests share one flow key: they create the flow with GetOrCreate, then attach
 * connections and creation locks to it under a remote address string. The tests with contending
 * tasks hold their threads behind a `go` flag and read the results after the joins. The proxy
 * tests swap targets between or during writes and compare what each target recorded.
 */
#include "kernel/component/nat/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "kernel/common/testing/run_task.h"

namespace zelk::nat {
namespace {

// An inert sender told apart by id, which shows which maker call produced the sender that the
// table hands out.
class FakeSender : public api::PacketSender {
 public:
  explicit FakeSender(int id) : id(id) {}
  void AddMapping(const api::Metadata&, const api::Metadata&) override {}
  void Close() override {}
  Result<void> DoSniff(api::Metadata&) override { return {}; }
  netio::Task<void> Process(api::PacketConnPtr, api::WriteBackProxyPtr) override { co_return; }
  netio::Addr RestoreReadFrom(const netio::Addr& from) override { return from; }
  void Send(api::PacketAdapterPtr) override {}
  int id;
};

// Reads end at once with EOF and writes report the full length. The closed flag turns true only
// through Close, so a test can prove that the table dropped a connection without closing it.
class FakeConn : public netio::PacketConn {
 public:
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override { co_return p.size(); }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  netio::Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  std::atomic<bool> closed{false};
};

// Keeps the size and printed address of each write, not the bytes. The vector has no lock, so
// writes must come one at a time, as they do when a single coroutine awaits each write before
// starting the next.
class RecordingTarget : public api::WriteBackTarget {
 public:
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
    writes.emplace_back(b.size(), addr.String());
    co_return b.size();
  }
  std::vector<std::pair<size_t, std::string>> writes;
};

constexpr char kFlow[] = "192.0.2.7:53000";

// The closure holds `made` by reference, so the counter must outlive each use of the maker; id is
// copied. The count rises when the maker runs, not when it is built, so it shows whether
// GetOrCreate needed it.
std::function<api::PacketSenderPtr()> MakerCounting(std::atomic<int>& made, int id) {
  return [&made, id] {
    made.fetch_add(1);
    return std::make_shared<FakeSender>(id);
  };
}

TEST(NatTableTest, ConcurrentFirstDatagramsCreateOneFlow) {
  // A race may stay hidden in a single run, so each round repeats it on a fresh table.
  for (int round = 0; round < 30; ++round) {
    Table table;
    std::atomic<int> made{0};
    std::atomic<bool> go{false};
    constexpr int kTasks = 8;
    std::vector<std::pair<api::PacketSenderPtr, bool>> got(kTasks);
    std::vector<std::thread> ts;
    for (int i = 0; i < kTasks; ++i) {
      // i is captured by value because the loop changes it while the thread runs. The locals
      // captured by reference outlive the threads, which are joined within the round.
      ts.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // Each thread writes its own slot of a vector that was sized beforehand, so the slots need
        // no lock.
        got[i] = table.GetOrCreate(kFlow, MakerCounting(made, i));
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(made.load(), 1);
    int creators = 0;
    // Eight calls must give one shared sender, with loaded false for the one caller that created
    // it and true for the other seven.
    for (auto& [sender, loaded] : got) {
      EXPECT_EQ(sender, got[0].first);
      if (!loaded) ++creators;
    }
    EXPECT_EQ(creators, 1);
  }
}

TEST(NatTableTest, DeleteThenCreateMakesANewSender) {
  Table table;
  std::atomic<int> made{0};
  auto [first, loaded1] = table.GetOrCreate(kFlow, MakerCounting(made, 1));
  EXPECT_FALSE(loaded1);
  auto [again, loaded2] = table.GetOrCreate(kFlow, MakerCounting(made, 2));
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(again, first);
  // The second maker never ran: the flow was already there, so the count stays at 1.
  EXPECT_EQ(made.load(), 1);

  table.Delete(kFlow);
  auto [second, loaded3] = table.GetOrCreate(kFlow, MakerCounting(made, 3));
  EXPECT_FALSE(loaded3);
  // `first` still keeps the old sender alive, so the new one cannot land on the same address and
  // pass for it.
  EXPECT_NE(second, first);
  EXPECT_EQ(static_cast<FakeSender&>(*second).id, 3);
  EXPECT_EQ(made.load(), 2);
}

TEST(NatTableTest, AMakerWithoutSenderCreatesNoFlow) {
  Table table;
  auto [sender, loaded] = table.GetOrCreate(kFlow, [] { return api::PacketSenderPtr(); });
  EXPECT_EQ(sender, nullptr);
  EXPECT_FALSE(loaded);
  std::atomic<int> made{0};
  // Had the null sender been stored as an entry, this call would report loaded as true and the
  // count would stay at 0.
  EXPECT_FALSE(table.GetOrCreate(kFlow, MakerCounting(made, 1)).second);
  EXPECT_EQ(made.load(), 1);
}

TEST(NatTableTest, LocalConnOperationsNeedTheFlow) {
  Table table;
  auto conn = std::make_shared<FakeConn>();
  // No entry for the flow: nothing stored, nothing found, deletes are no-ops.
  EXPECT_FALSE(table.AddForLocalConn(kFlow, "198.51.100.1:53", conn));
  EXPECT_EQ(table.GetForLocalConn(kFlow, "198.51.100.1:53"), nullptr);
  // The null pointer is what marks a missing flow. The flag alone cannot, since it is also false
  // for a lock that was just made.
  EXPECT_EQ(table.GetOrCreateLockForLocalConn(kFlow, "198.51.100.1:53"),
            std::make_pair(api::LocalConnLockPtr(), false));
  int visits = 0;
  // The comma expression counts the visit and returns true, which asks for the next entry.
  table.RangeForLocalConn(kFlow, [&](const std::string&, const netio::PacketConnPtr&) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
  table.Delete(kFlow);
  table.DeleteForLocalConn(kFlow, "198.51.100.1:53");
  table.DeleteLockForLocalConn(kFlow, "198.51.100.1:53");

  std::atomic<int> made{0};
  table.GetOrCreate(kFlow, MakerCounting(made, 1));
  EXPECT_TRUE(table.AddForLocalConn(kFlow, "198.51.100.1:53", conn));
  EXPECT_EQ(table.GetForLocalConn(kFlow, "198.51.100.1:53"), conn);
  auto other = std::make_shared<FakeConn>();
  EXPECT_TRUE(table.AddForLocalConn(kFlow, "198.51.100.1:53", other));  // replaces
  EXPECT_EQ(table.GetForLocalConn(kFlow, "198.51.100.1:53"), other);
  // Absent local keys and absent flows: no effect on what is stored.
  table.DeleteForLocalConn(kFlow, "203.0.113.9:53");
  table.DeleteLockForLocalConn(kFlow, "203.0.113.9:53");
  table.Delete("192.0.2.8:1");
  EXPECT_EQ(table.GetForLocalConn(kFlow, "198.51.100.1:53"), other);
  table.DeleteForLocalConn(kFlow, "198.51.100.1:53");
  EXPECT_EQ(table.GetForLocalConn(kFlow, "198.51.100.1:53"), nullptr);
  // Deleting gives up the table's reference and nothing more; closing is left to whoever else
  // holds the connection.
  EXPECT_FALSE(other->closed.load());
}

TEST(NatTableTest, CreationLockIsSharedPerPair) {
  Table table;
  std::atomic<int> made{0};
  table.GetOrCreate(kFlow, MakerCounting(made, 1));
  auto [lock1, loaded1] = table.GetOrCreateLockForLocalConn(kFlow, "198.51.100.1:53");
  // Stops the test on a null lock, as the pointer comparisons below would then say nothing.
  ASSERT_NE(lock1, nullptr);
  EXPECT_FALSE(loaded1);
  auto [lock2, loaded2] = table.GetOrCreateLockForLocalConn(kFlow, "198.51.100.1:53");
  EXPECT_EQ(lock2, lock1);
  EXPECT_TRUE(loaded2);
  // The lock belongs to the pair, so another remote address under the same flow gets its own.
  auto [lock3, loaded3] = table.GetOrCreateLockForLocalConn(kFlow, "198.51.100.2:53");
  EXPECT_NE(lock3, lock1);
  EXPECT_FALSE(loaded3);
  table.DeleteLockForLocalConn(kFlow, "198.51.100.1:53");
  auto [lock4, loaded4] = table.GetOrCreateLockForLocalConn(kFlow, "198.51.100.1:53");
  // lock1 still holds the removed lock, so its address cannot be reused and the inequality proves
  // a new object.
  EXPECT_NE(lock4, lock1);
  EXPECT_FALSE(loaded4);
}

TEST(NatTableTest, RangeForLocalConnStopsAndDeleteForgetsWithoutClosing) {
  Table table;
  std::atomic<int> made{0};
  table.GetOrCreate(kFlow, MakerCounting(made, 1));
  std::vector<std::shared_ptr<FakeConn>> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(std::make_shared<FakeConn>());
    ASSERT_TRUE(table.AddForLocalConn(kFlow, "198.51.100." + std::to_string(i) + ":53", conns[i]));
  }
  std::set<std::string> seen;
  table.RangeForLocalConn(kFlow, [&](const std::string& lkey, const netio::PacketConnPtr& c) {
    EXPECT_NE(c, nullptr);
    seen.insert(lkey);
    return true;
  });
  EXPECT_EQ(seen.size(), 5u);
  int visits = 0;
  // Returning false ends the walk, so five stored connections give one visit.
  table.RangeForLocalConn(kFlow, [&](const std::string&, const netio::PacketConnPtr&) { return ++visits, false; });
  EXPECT_EQ(visits, 1);

  table.Delete(kFlow);
  EXPECT_EQ(table.GetForLocalConn(kFlow, "198.51.100.0:53"), nullptr);
  // conns shares ownership, so the flags can still be read after the flow is gone.
  for (auto& c : conns) EXPECT_FALSE(c->closed.load());
}

// The TProxy reply-socket protocol over the table: of several tasks that need the socket for
// one (flow, remote) pair at once, exactly one opens it and the others wait and reuse it. The
// winner of the lock looks for the socket once more: a task that missed the socket just before
// the previous creator removed its lock would otherwise open a second one.
TEST(NatTableTest, ReplySocketIsOpenedOnceUnderContention) {
  for (int round = 0; round < 20; ++round) {
    Table table;
    std::atomic<int> made{0};
    table.GetOrCreate(kFlow, MakerCounting(made, 1));
    const std::string remote = "198.51.100.1:53";
    std::atomic<int> opened{0};
    std::atomic<bool> go{false};
    constexpr int kTasks = 8;
    std::vector<netio::PacketConnPtr> got(kTasks);
    // Returns the stored socket if there is one, null if the flow is missing, and otherwise either
    // waits for the creator or acts as the creator, depending on `loaded`.
    auto replySocket = [&]() -> netio::PacketConnPtr {
      if (auto c = table.GetForLocalConn(kFlow, remote)) return c;
      auto [lock, loaded] = table.GetOrCreateLockForLocalConn(kFlow, remote);
      if (!lock) return nullptr;
      if (loaded) {
        std::unique_lock lk(lock->mu);
        // The predicate covers a creator that finished before this wait began: done is already
        // true and the task does not sleep, although the notification has passed.
        lock->cond.wait(lk, [&] { return lock->done; });
        return table.GetForLocalConn(kFlow, remote);
      }
      netio::PacketConnPtr c = table.GetForLocalConn(kFlow, remote);
      if (!c) {
        opened.fetch_add(1);
        c = std::make_shared<FakeConn>();
        // The socket is stored before the lock is removed. A task that arrives after the removal
        // gets a fresh lock, but its second lookup finds this socket.
        table.AddForLocalConn(kFlow, remote, c);
      }
      table.DeleteLockForLocalConn(kFlow, remote);
      {
        // done changes under the mutex, so it cannot flip between a waiter's check and its sleep,
        // which would lose the wake-up.
        std::lock_guard lk(lock->mu);
        lock->done = true;
      }
      // Up to seven tasks may be waiting on this one lock, so waking one would not do.
      lock->cond.notify_all();
      return c;
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < kTasks; ++i) {
      ts.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        got[i] = replySocket();
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(opened.load(), 1);
    for (auto& c : got) {
      EXPECT_NE(c, nullptr);
      EXPECT_EQ(c, got[0]);
    }
  }
}

TEST(WriteBackProxyTest, WritesGoToTheCurrentTarget) {
  auto first = std::make_shared<RecordingTarget>();
  auto second = std::make_shared<RecordingTarget>();
  auto proxy = NewWriteBackProxy(first);
  const std::byte data[3] = {};
  auto from = netio::Addr::FromIP("udp", *netio::ParseIP("198.51.100.1"), 53);
  auto n = testing::RunTask([&]() { return proxy->WriteBack(data, from); });
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  proxy->UpdateWriteBack(second);
  // Two bytes instead of three, so the sizes tell the two writes apart.
  n = testing::RunTask([&]() { return proxy->WriteBack(std::span(data, 2), from); });
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(first->writes.size(), 1u);
  ASSERT_EQ(second->writes.size(), 1u);
  EXPECT_EQ(second->writes[0], std::make_pair(size_t{2}, std::string("198.51.100.1:53")));
}

TEST(WriteBackProxyTest, UpdatesRaceWithWrites) {
  std::vector<std::shared_ptr<RecordingTarget>> targets;
  for (int i = 0; i < 4; ++i) targets.push_back(std::make_shared<RecordingTarget>());
  auto proxy = NewWriteBackProxy(targets[0]);
  std::atomic<bool> stop{false};
  std::thread updater([&] {
    // i of 0, 1, 2, 3 picks targets 1, 2, 3, 1, so target 0 is never set again after the first
    // update.
    for (int i = 0; !stop.load(); ++i) proxy->UpdateWriteBack(targets[1 + i % 3]);
  });
  const std::byte data[4] = {};
  constexpr int kWrites = 300;
  int ok = 0;
  testing::RunTask([&]() -> netio::Task<void> {
    netio::Addr to;
    for (int i = 0; i < kWrites; ++i) {
      // Making the write and awaiting it are separate steps, which leaves the updater room to swap
      // the target in between.
      auto write = proxy->WriteBack(data, to);
      auto n = co_await std::move(write);
      if (n && *n == 4) ++ok;
    }
  });
  // The updater loops until it sees this flag, so it must be set before the join.
  stop = true;
  updater.join();
  EXPECT_EQ(ok, kWrites);
  size_t total = 0;
  // Each write must land in exactly one target: a lost one would bring the sum below 300, a
  // doubled one above it.
  for (auto& t : targets) total += t->writes.size();
  EXPECT_EQ(total, static_cast<size_t>(kWrites));
}

TEST(WriteBackProxyTest, NoTargetIsAnError) {
  // A null target is accepted here; the error appears when something is written.
  auto proxy = NewWriteBackProxy(nullptr);
  const std::byte data[1] = {};
  auto n = testing::RunTask([&]() { return proxy->WriteBack(data, netio::Addr{}); });
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "write back: no target");
}

}  // namespace
}  // namespace zelk::nat
