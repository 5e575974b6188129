/*
 * Puts the wrappers around fake connections that count closes and record writes, then checks how
 * often the callback ran against what reached the inner object. The close tests cover repeated,
 * simultaneous and missing closes; the first-write tests cover a failed and a successful first
 * write. Coroutine operations run inside RunTask, and the checks after it rely on the task having
 * finished. Each test keeps its own pointer to the fake, where needed, to inspect it behind the
 * wrapper.
 */
#include "kernel/component/callback/callback.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"

namespace zelk::callback {
namespace {

using zelk::testing::RunTask;

// A view without a copy: the characters must live until the write completes, which string literals
// do.
std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// A stream that records what happens to it; writes fail while `fail_writes` is set.
class FakeConn : public api::Conn {
 public:
  // Needs room for at least one byte, as p[0] is written unchecked.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    p[0] = std::byte{'r'};
    co_return size_t{1};
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    // Fails before recording anything, so the text of a failed write never shows up in `written`.
    if (fail_writes) co_return Fail(Error("broken pipe"));
    written.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return p.size();
  }
  Result<void> Close() override {
    ++closes;
    // From the second close on the fake returns an error, which lets a test tell the inner
    // connection's own result from one made up by the wrapper.
    if (closes > 1) return Fail(ErrNetClosing());
    return {};
  }
  netio::Addr LocalAddr() const override {
    return netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 1000);
  }
  netio::Addr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  bool NeedHandshake() const override { return true; }

  void AppendToChains(const api::ProxyAdapter&) override {}
  api::Chain Chains() const override { return {"inner", "group"}; }
  api::Chain ProviderChains() const override { return {"provider"}; }
  std::string RemoteDestination() const override { return "example.org:443"; }

  // Atomic because one test closes from two threads.
  std::atomic<int> closes{0};
  bool fail_writes = false;
  std::string written;
};

// Reads fail at once and nothing is sent; the fake only counts closes and resolves and notes the
// size of each batch.
class FakePacketConn : public api::PacketConn {
 public:
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrNetClosing()); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override { co_return p.size(); }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  netio::Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  void AppendToChains(const api::ProxyAdapter&) override {}
  api::Chain Chains() const override { return {"udp-out"}; }
  api::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "1.1.1.1:53"; }
  netio::Task<Result<void>> ResolveUDP(Context, api::MetadataPtr) override {
    ++resolves;
    co_return Result<void>{};
  }
  netio::Task<Result<api::PacketData>> WaitReadFrom() override { co_return Fail(ErrNetClosing()); }
  netio::Task<Result<size_t>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams,
                                           const netio::Addr&) override {
    // Records datagrams, not bytes. A wrapper that split a batch of three into single sends would
    // not leave the one entry 3 here.
    batches.push_back(datagrams.size());
    co_return datagrams.size();
  }

  std::atomic<int> closes{0};
  int resolves = 0;
  std::vector<size_t> batches;  // the size of each batch write that arrived
};

TEST(CloseCallbackConnTest, CallbackOnceInnerCloseEveryTime) {
  auto inner = std::make_shared<FakeConn>();
  int calls = 0;
  auto conn = NewCloseCallbackConn(inner, [&] { ++calls; });
  EXPECT_TRUE(conn->Close().has_value());
  auto second = conn->Close();
  EXPECT_EQ(calls, 1);
  // The callback is limited to once but the inner close is not: two calls on the wrapper give two
  // here.
  EXPECT_EQ(inner->closes, 2);
  ASSERT_FALSE(second.has_value());  // the inner connection's own result
  EXPECT_EQ(second.error().Message(), "use of closed network connection");
}

TEST(CloseCallbackConnTest, ConcurrentClosesRunCallbackOnce) {
  // A race shows up only under some timings, hence the many rounds. Each needs a new wrapper,
  // because its closed flag never goes back.
  for (int round = 0; round < 50; ++round) {
    auto inner = std::make_shared<FakeConn>();
    std::atomic<int> calls{0};
    auto conn = NewCloseCallbackConn(inner, [&] { ++calls; });
    std::thread a([&] { (void)conn->Close(); });
    std::thread b([&] { (void)conn->Close(); });
    // Both threads are joined before the counts are read and before the captured locals go out of
    // scope.
    a.join();
    b.join();
    ASSERT_EQ(calls, 1);
    ASSERT_EQ(inner->closes, 2);
  }
}

// Dropped without a Close, a wrapper runs the callback as it goes; closed first, it does not
// run it again then.
TEST(CloseCallbackConnTest, ADroppedWrapperRunsTheCallbackOnceInAll) {
  for (const bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "closed, then dropped" : "dropped unclosed");
    // Declared before the wrappers, so the counters still exist if a wrapper's destructor runs the
    // callback at the end of the scope.
    int streamCalls = 0, packetCalls = 0;
    auto conn = NewCloseCallbackConn(std::make_shared<FakeConn>(), [&] { ++streamCalls; });
    auto pc = NewCloseCallbackPacketConn(std::make_shared<FakePacketConn>(), [&] { ++packetCalls; });
    if (closeFirst) {
      (void)conn->Close();
      (void)pc->Close();
    }
    // Shows which path made the call: 1 already if closed, still 0 if the wrappers are yet to be
    // dropped.
    EXPECT_EQ(streamCalls, closeFirst ? 1 : 0);
    EXPECT_EQ(packetCalls, closeFirst ? 1 : 0);
    // This is the last reference, so the destructor runs within reset and its effect can be
    // checked on the next lines.
    conn.reset();
    pc.reset();
    EXPECT_EQ(streamCalls, 1);
    EXPECT_EQ(packetCalls, 1);
  }
}

TEST(CloseCallbackConnTest, PassesOperationsAndUnwraps) {
  auto inner = std::make_shared<FakeConn>();
  auto conn = NewCloseCallbackConn(inner, [] {});
  // Compares pointers: unwrapping must give the very object passed in.
  EXPECT_EQ(conn->Upstream(), inner);
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->WriterReplaceable());
  EXPECT_TRUE(conn->NeedHandshake());
  EXPECT_EQ(conn->Chains(), (api::Chain{"inner", "group"}));
  EXPECT_EQ(conn->ProviderChains(), (api::Chain{"provider"}));
  EXPECT_EQ(conn->RemoteDestination(), "example.org:443");
  EXPECT_EQ(conn->LocalAddr().port, 1000);
  RunTask([&]() -> netio::Task<void> {
    auto n = co_await conn->Write(AsBytes("hello"));
    EXPECT_EQ(n.value_or(0), 5u);
    std::byte b[4];
    auto r = co_await conn->Read(b);
    // The buffer has four bytes but the fake delivers one, so the count must come from the inner
    // read and not from the buffer's size.
    EXPECT_EQ(r.value_or(0), 1u);
  });
  EXPECT_EQ(inner->written, "hello");
  // Ordinary reads and writes must not close anything.
  EXPECT_EQ(inner->closes, 0);
  // Unwrapping all the way must end at the fake, the connection a relay would then copy with.
  EXPECT_EQ(netio::Innermost(conn), inner);
}

TEST(CloseCallbackPacketConnTest, CallbackOnceAndPassesOperations) {
  auto inner = std::make_shared<FakePacketConn>();
  int calls = 0;
  auto pc = NewCloseCallbackPacketConn(inner, [&] { ++calls; });
  EXPECT_EQ(pc->Upstream(), inner);
  EXPECT_TRUE(pc->ReaderReplaceable());
  EXPECT_TRUE(pc->WriterReplaceable());
  EXPECT_EQ(pc->Chains(), (api::Chain{"udp-out"}));
  EXPECT_EQ(pc->RemoteDestination(), "1.1.1.1:53");
  RunTask([&]() -> netio::Task<void> {
    auto r = co_await pc->ResolveUDP(Context::Background(), std::make_shared<api::Metadata>());
    EXPECT_TRUE(r.has_value());
  });
  EXPECT_EQ(inner->resolves, 1);
  // A batch arrives as one batch (the socket under it sends it with one system call).
  const std::string a = "a", b = "bb", c = "ccc";
  // These spans point into a, b and c, which must outlive the write. Their lengths 1, 2 and 3 add
  // up to 6 bytes, so the result 3 below can only be the number of datagrams.
  const std::span<const std::byte> batch[] = {std::as_bytes(std::span(a)), std::as_bytes(std::span(b)),
                                              std::as_bytes(std::span(c))};
  RunTask([&]() -> netio::Task<void> {
    auto n = co_await pc->WriteBatchTo(batch, *netio::ParseAddrPort("udp", "1.1.1.1:53"));
    EXPECT_EQ(n.value_or(0), 3u);
  });
  EXPECT_EQ(inner->batches, (std::vector<size_t>{3}));
  (void)pc->Close();
  (void)pc->Close();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(inner->closes, 2);
}

TEST(FirstWriteCallBackConnTest, FailedFirstWriteReportedOnce) {
  auto inner = std::make_shared<FakeConn>();
  inner->fail_writes = true;
  // Keeps every report, not just the last, so that a second call would show as a second entry.
  std::vector<std::optional<std::string>> outcomes;  // nullopt: success
  auto conn = NewFirstWriteCallBackConn(inner, [&](const Result<void>& r) {
    outcomes.push_back(r ? std::nullopt : std::optional<std::string>(r.error().Message()));
  });
  // Before any write the wrapper must stay in the write path, or the first outcome would be
  // missed; reading can bypass it from the start.
  EXPECT_FALSE(conn->WriterReplaceable());
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_EQ(conn->Upstream(), inner);
  RunTask([&]() -> netio::Task<void> {
    auto first = co_await conn->Write(AsBytes("hs"));
    EXPECT_FALSE(first.has_value());
    // Lets the second write succeed, so a wrapper that reported each write, or only the first
    // success, would give a different list.
    inner->fail_writes = false;
    auto second = co_await conn->Write(AsBytes("data"));
    EXPECT_TRUE(second.has_value());
  });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], std::optional<std::string>("broken pipe"));
  // A failed first write counts as the first write too, so it also opens the way past the wrapper.
  EXPECT_TRUE(conn->WriterReplaceable());
  // Only the second write's text is present; "hs" was refused by the fake.
  EXPECT_EQ(inner->written, "data");
}

TEST(FirstWriteCallBackConnTest, SuccessfulBufferWriteReportsNoError) {
  auto inner = std::make_shared<FakeConn>();
  int calls = 0;
  bool ok = false;
  auto conn = NewFirstWriteCallBackConn(inner, [&](const Result<void>& r) {
    ++calls;
    ok = r.has_value();
  });
  RunTask([&]() -> netio::Task<void> {
    // WriteBuffer has its own path to the report, separate from Write, so it is tried as the first
    // write here.
    auto r = co_await conn->WriteBuffer(buf::Buffer::Copy(AsBytes("first")));
    EXPECT_TRUE(r.has_value());
    // Checked before the later writes, to show that the first one alone is enough to change the
    // answer.
    EXPECT_TRUE(conn->WriterReplaceable());
    (void)co_await conn->Write(AsBytes("+more"));
    (void)co_await conn->WriteBuffer(buf::Buffer::Copy(AsBytes("+last")));
  });
  // Three writes in both forms, one report: the flag is shared between Write and WriteBuffer.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ok);
  // The later writes still arrive in full and in order, though nothing is reported for them.
  EXPECT_EQ(inner->written, "first+more+last");
}

}  // namespace
}  // namespace zelk::callback
