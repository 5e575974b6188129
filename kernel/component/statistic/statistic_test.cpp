/*
 * Drives ReleasePolicy, Manager and the TCP and UDP trackers with in-memory pipes, scripted
 * datagrams and real sockets. A typical test makes a manager, wraps an outbound connection in a
 * tracker that joins it, moves bytes, and then compares the tracker's record with the manager's
 * totals. Most call Tick by hand, so rates and releases do not depend on the clock; the last test
 * runs the real ticker. CloseAtEnd and HookGuard undo what a test leaves behind, in the manager
 * and in the process-wide hook.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/copy.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/xsync/ebr.h"
#include "kernel/component/statistic/manager.h"

namespace zelk::statistic {
namespace {

using nlohmann::ordered_json;

// A view, not a copy: the text must outlive the operation that reads it, which the literals and
// coroutine locals passed here do.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// An outbound stream over an in-memory pipe end, with a chain of its own; it is a plain
// forwarding layer that the copy loop may bypass.
class ChainConn final : public api::Conn {
 public:
  ChainConn(netio::ConnPtr inner, api::Chain chain) : inner_(std::move(inner)), chain_(std::move(chain)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    ++calls;
    return inner_->Read(p);
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    ++calls;
    return inner_->Write(p);
  }
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override {
    ++calls;
    return inner_->ReadBuffer(b);
  }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    ++calls;
    return inner_->WriteBuffer(std::move(b));
  }
  // Counts the four data operations that pass through this layer. The splice test expects 0 here,
  // which proves that the copy loop went around it.
  std::atomic<int> calls{0};
  Result<void> Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  // Together with the two Replaceable answers below, this lets a copy loop reach the inner
  // connection and leave this layer out.
  netio::ConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const api::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  api::Chain Chains() const override { return chain_; }
  api::Chain ProviderChains() const override { return providers; }
  std::string RemoteDestination() const override { return "203.0.113.9:443"; }
  // Public so that a test can fill it in before it creates the tracker.
  api::Chain providers;

 private:
  netio::ConnPtr inner_;
  api::Chain chain_;
};

// A datagram session answering from a script and recording what it sent.
class ScriptPacketConn final : public api::PacketConn {
 public:
  // The chain is the only thing fixed at creation; tests fill replies afterwards and read sent and
  // closed directly.
  explicit ScriptPacketConn(api::Chain chain) : chain_(std::move(chain)) {}
  std::deque<std::string> replies;
  std::vector<std::string> sent;
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    // An exhausted script reads as end of stream, so a read too many fails and does not hang.
    if (replies.empty()) co_return Fail(ErrEOF());
    auto r = replies.front();
    replies.pop_front();
    // As with a datagram socket, what does not fit into p is lost: the reply has already left the
    // queue.
    size_t n = std::min(p.size(), r.size());
    std::memcpy(p.data(), r.data(), n);
    co_return ReadResult{n, *netio::ParseAddrPort("udp", "198.51.100.1:53")};
  }
  netio::Task<Result<api::PacketData>> WaitReadFrom() override {
    if (replies.empty()) co_return Fail(ErrEOF());
    auto r = replies.front();
    replies.pop_front();
    // The reply is copied into a buffer of its own, because r ends with this coroutine.
    co_return api::PacketData{buf::Buffer::Copy(Bytes(r)), *netio::ParseAddrPort("udp", "198.51.100.1:53")};
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override {
    // The destination is ignored; the payload is copied, since p belongs to the caller.
    sent.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    co_return p.size();
  }
  netio::Task<Result<void>> ResolveUDP(Context, api::MetadataPtr) override { co_return Result<void>{}; }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  netio::Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  void AppendToChains(const api::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  api::Chain Chains() const override { return chain_; }
  api::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "198.51.100.1:53"; }
  bool closed = false;

 private:
  api::Chain chain_;
};

// Supplies the rule texts of a tracker's record: the type appears as "DomainSuffix" under "rule"
// and the payload under "rulePayload".
class FixedRule final : public api::Rule {
 public:
  std::string Adapter() const override { return "Proxy"; }
  netio::Task<api::MatchResult> Match(api::Metadata&, const api::RuleMatchHelper&) override {
    co_return api::MatchResult{true, "Proxy"};
  }
  std::string Payload() const override { return "example.com"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  api::RuleType RuleType() const override { return api::RuleType::DomainSuffix; }
};

// Returns a new object on each call, because creating a tracker writes the remote destination into
// the metadata it is given.
api::MetadataPtr SomeMetadata() {
  auto md = std::make_shared<api::Metadata>();
  md->Host = "www.example.com";
  md->DstPort = 443;
  return md;
}

// The far end of the pipe is dropped at once, so this suits tests that create and close trackers
// without moving data through them.
std::shared_ptr<ChainConn> Outbound(api::Chain chain) {
  auto [a, b] = deadline::Pipe();
  (void)b;
  return std::make_shared<ChainConn>(a, std::move(chain));
}

// Closes what a test left open: an open tracker and its manager hold each other.
struct CloseAtEnd {
  // Shares ownership, so the manager is still there when the destructor walks it, whatever the
  // test has released by then.
  ManagerPtr m;
  ~CloseAtEnd() {
    m->Range([](const TrackerPtr& t) {
      (void)t->Close();
      return true;
    });
  }
};

// Keeps the process-wide hook out of the other tests.
struct HookGuard {
  // Runs also when a failed ASSERT leaves the test early. The hook captures the test's locals by
  // reference and must not be called once they are gone.
  ~HookGuard() { TrackerJoinHook.Store(nullptr); }
};

// First of all suites: the churn of the connection map in these may free entries that earlier
// tests retired, and the sockets of a tracker of a finished test loop have timers that
// outlive their loop.
TEST(ReleasePolicy, ReleasesOnceABurstHasFallenToAQuarter) {
  // Sample and tick numbers both start at 0, so a release at tick 2 belongs to the third sample.
  struct Case {
    std::string what;
    std::vector<int64_t> open;    // one sample a tick
    std::vector<int> releasedAt;  // the ticks that release
  };
  // In "a burst that ends", 2500 at tick 4 is just a quarter of 10000, which gives the release at
  // tick 5. The peak restarts from 2500, and 0 at tick 6 brings the second release at tick 7. In
  // the last case the peak restarts from 1000: 300 is still above 250, 200 is not, so the release
  // comes at tick 5.
  const std::vector<Case> cases = {
      {"no burst", {0, 10, 200, 3, 0}, {}},
      {"a burst that ends", {0, 10000, 10000, 4000, 2500, 2000, 0, 0}, {5, 7}},
      {"a burst that ends at once", {10000, 0, 0}, {2}},
      {"a burst that only shrinks by half", {10000, 5000, 5000}, {}},
      {"two bursts", {10000, 0, 0, 600, 100, 0}, {2, 5}},
      {"the peak after a release counts from the open ones", {8000, 1000, 1000, 300, 200, 200}, {2, 5}},
  };
  for (const auto& c : cases) {
    ReleasePolicy p;
    std::vector<int> got;
    for (size_t i = 0; i < c.open.size(); ++i) {
      // Without the second argument most is 0, so the peak here comes from the samples alone.
      if (p.Observe(c.open[i])) got.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(got, c.releasedAt) << c.what;
  }
}

TEST(ReleasePolicy, TickReleasesMemoryAfterABurstOfConnectionsCloses) {
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  std::vector<TrackerPtr> open;
  for (int64_t i = 0; i < ReleasePolicy::kMinBurst; ++i) {
    // After the rule come the bytes already uploaded and downloaded before the tracker existed,
    // and then whether the manager's totals count this connection. The vector keeps the trackers
    // alive, as the manager holds them weakly.
    open.push_back(NewTCPTracker(Outbound({"DIRECT"}), m, SomeMetadata(), nullptr, 0, 0, true));
  }
  // Sees 256 open connections, exactly kMinBurst, which is just enough to count as a burst.
  m->Tick();
  EXPECT_EQ(m->Releases(), 0);
  for (auto& t : open) (void)t->Close();
  m->Tick();
  EXPECT_EQ(m->Releases(), 0);  // a tick for what the closed connections still free
  m->Tick();
  EXPECT_EQ(m->Releases(), 1);
  // The peak restarted from the 0 open connections, far below kMinBurst, so nothing is due any
  // more.
  m->Tick();
  EXPECT_EQ(m->Releases(), 1);
}

TEST(ReleasePolicy, ABurstThatOpensAndClosesBetweenTwoTicksIsReleasedToo) {
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  // Starts a new period with nothing open, so the burst below lies entirely between two ticks.
  m->Tick();
  {
    // The inner scope also drops the last owners of the trackers before the next tick.
    std::vector<TrackerPtr> open;
    for (int64_t i = 0; i < ReleasePolicy::kMinBurst; ++i) {
      open.push_back(NewTCPTracker(Outbound({"DIRECT"}), m, SomeMetadata(), nullptr, 0, 0, true));
    }
    for (auto& t : open) (void)t->Close();
  }
  // Samples 0 open but finds a maximum of 256 since the last tick, which makes the release due;
  // the second tick carries it out.
  m->Tick();
  m->Tick();
  EXPECT_EQ(m->Releases(), 1);
  // The next ticks start from the connections open then: none, and no burst.
  m->Tick();
  m->Tick();
  EXPECT_EQ(m->Releases(), 1);
}

// A closed connection's tracker, and the connection under it, go as soon as their owner drops
// them: the manager's deleted entry lives on until the map reclaims it, which after a burst
// may not happen for a long time, and must not keep them.
TEST(Manager, AClosedTrackerGoesWithItsOwner) {
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  auto out = Outbound({"DIRECT"});
  // Weak pointers watch both objects without keeping them. Moving out into the tracker leaves the
  // test no strong reference to the connection.
  std::weak_ptr<ChainConn> conn = out;
  auto t = NewTCPTracker(std::move(out), m, SomeMetadata(), nullptr, 0, 0, true);
  // Copied now, because the id is still needed after the tracker is gone.
  const std::string id = t->ID();
  std::weak_ptr<Tracker> tracker = t;
  EXPECT_EQ(m->Get(id), t);
  (void)t->Close();
  t.reset();
  // Fails if the manager's table, or anything else, still owns the tracker; the next line checks
  // the same for the connection beneath it.
  EXPECT_TRUE(tracker.expired());
  EXPECT_TRUE(conn.expired());
  EXPECT_EQ(m->Get(id), nullptr);
  EXPECT_TRUE(m->Snapshot().Connections.empty());

  // One dropped without Close leaves the list as well.
  auto dropped = NewTCPTracker(Outbound({"DIRECT"}), m, SomeMetadata(), nullptr, 0, 0, true);
  const std::string other = dropped->ID();
  dropped.reset();
  EXPECT_EQ(m->Get(other), nullptr);
  EXPECT_EQ(m->Snapshot().Connections.size(), 0u);
}

TEST(Snapshot, EmptyManagerHasNullConnections) {
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  // Memory is 0 because nothing has called Memory() yet: the snapshot reports the last value read.
  // The comparison also fixes the order of the keys.
  EXPECT_EQ(MarshalJSON(m->Snapshot()), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
}

TEST(Tracker, JSONHasTheFixedKeysInOrder) {
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  auto out = Outbound({"HK-01", "Proxy"});
  // The empty provider name must stay in the list as an element of its own, as the check of
  // providerChains shows.
  out->providers = {"sub", ""};
  auto md = SomeMetadata();
  auto t = NewTCPTracker(out, m, md, std::make_shared<FixedRule>(), 7, 3, true);
  EXPECT_EQ(md->RemoteDst, "203.0.113.9:443");  // copied from the connection

  // Parsed as ordered_json because the plain json type sorts its keys, which would hide a wrong
  // order.
  auto j = ordered_json::parse(MarshalJSON(*t->Info()));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains", "providerChains",
                                            "rule", "rulePayload"}));
  EXPECT_EQ(j["id"], t->ID());
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(t->ID().size(), 36u);
  EXPECT_EQ(j["metadata"]["host"], "www.example.com");
  EXPECT_EQ(j["metadata"]["remoteDestination"], "203.0.113.9:443");
  EXPECT_EQ(j["upload"], 7);
  EXPECT_EQ(j["download"], 3);
  EXPECT_EQ(j["chains"], ordered_json::parse(R"(["HK-01","Proxy"])"));
  EXPECT_EQ(j["providerChains"], ordered_json::parse(R"(["sub",""])"));
  EXPECT_EQ(j["rule"], "DomainSuffix");
  EXPECT_EQ(j["rulePayload"], "example.com");
  // RFC 3339 with a zone: "Z" or a numeric offset at the end.
  std::string start = j["start"];
  // The date takes ten characters, as in 2006-01-02, so the separator is at index 10. In an offset
  // such as +08:00 the colon is third from the end.
  EXPECT_EQ(start[10], 'T');
  EXPECT_TRUE(start.back() == 'Z' || start[start.size() - 3] == ':') << start;

  // The snapshot lists the record, and a tracker serialises as its record.
  auto snap = ordered_json::parse(MarshalJSON(m->Snapshot()));
  ASSERT_EQ(snap["connections"].size(), 1u);
  // Valid because no bytes move between the two calls, so the counters in both records are equal.
  EXPECT_EQ(snap["connections"][0], j);
  ordered_json tj;
  to_json(tj, *t);
  EXPECT_EQ(tj, j);
}

// The request event's text is written without a tree: it must read as the tree's dump, for
// the texts from the network and the system too.
TEST(Tracker, TextIsTheTreesDump) {
  struct Case {
    const char* name;
    api::Chain chain;
    bool metadata;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"chains and metadata", {"HK-01", "Proxy"}, true, "www.example.com"},
      {"no chain", {}, true, "www.example.com"},
      {"no metadata", {"DIRECT"}, false, ""},
      {"bad UTF-8 and escapes", {"n\xc3" "de \"q\"", "\xffgroup\n"}, true, "h\xe4\xb8.example\x01\t"},
  };
  // Each case has its own manager and tracker, and both texts come from the same record, so id and
  // start time cannot differ between them.
  for (const auto& c : cases) {
    auto m = std::make_shared<Manager>();
    CloseAtEnd closer{m};
    auto md = c.metadata ? SomeMetadata() : nullptr;
    if (md) {
      md->Host = c.host;
      // The bytes C0 AF are an overlong form that UTF-8 forbids. The literal is split because the
      // hex escape would otherwise take the c as a further digit.
      md->Process = "pr\xc0\xaf" "c";
      // ED A0 80 encodes a surrogate, also invalid in UTF-8, and this time inside a list.
      md->SrcGeoIP = std::vector<std::string>{"LAN", "\xed\xa0\x80"};
    }
    auto t = NewTCPTracker(Outbound(c.chain), m, md, std::make_shared<FixedRule>(), 1, 2, true);
    ordered_json tree;
    to_json(tree, *t->Info());
    // Compares bytes, not parsed values, so escapes, replacement characters and key order must all
    // agree.
    EXPECT_EQ(MarshalJSON(*t->Info()), tree.dump(-1, ' ', false, ordered_json::error_handler_t::replace)) << c.name;
  }
}

TEST(Tracker, NoRuleAndNoChainGiveEmptyTextsAndNulls) {
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  auto t = NewTCPTracker(Outbound({}), m, SomeMetadata(), nullptr, 0, 0, true);
  // Missing lists become null while missing rule texts become empty strings; a client can tell
  // these apart.
  auto j = ordered_json::parse(MarshalJSON(*t->Info()));
  EXPECT_TRUE(j["chains"].is_null());
  EXPECT_TRUE(j["providerChains"].is_null());
  EXPECT_EQ(j["rule"], "");
  EXPECT_EQ(j["rulePayload"], "");
}

TEST(Manager, ProxyTotalsLeaveOutChainsStartingWithDirect) {
  // proxy is the share of the 100 bytes expected in the proxy counters. The first name of the
  // chain alone decides it: "DIRECT" in front gives 0, whatever follows.
  struct Case {
    api::Chain chain;
    int64_t proxy;
  } cases[] = {
      {{"DIRECT", "Proxy"}, 0},  // a group currently selecting DIRECT
      {{"HK-01", "Proxy"}, 100},
      {{"DIRECT"}, 0},
      {{}, 100},  // no chain at all is not DIRECT
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<Manager>();
    CloseAtEnd closer{m};
    // 100 bytes of early upload: in the record and in the totals.
    auto t = NewTCPTracker(Outbound(c.chain), m, SomeMetadata(), nullptr, 100, 0, true);
    EXPECT_EQ(t->Info()->UploadTotal.Load(), 100);
    EXPECT_EQ(m->TotalTraffic(false), (std::pair<int64_t, int64_t>{100, 0}));
    EXPECT_EQ(m->TotalTraffic(true), (std::pair<int64_t, int64_t>{c.proxy, 0}));
    // Moves the 100 early bytes from the temp counters to the rates; until then they show in the
    // totals alone.
    m->Tick();
    EXPECT_EQ(m->NowTraffic(false), (std::pair<int64_t, int64_t>{100, 0}));
    EXPECT_EQ(m->NowTraffic(true), (std::pair<int64_t, int64_t>{c.proxy, 0}));
    // The next period starts from zero; the totals stay.
    m->Tick();
    EXPECT_EQ(m->Now(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(m->Total(), (std::pair<int64_t, int64_t>{100, 0}));
  }
}

TEST(Manager, PushAddsToTotalsAndRates) {
  // A plain local will do here, as no tracker joins and shares ownership of the manager.
  Manager m;
  m.PushUploaded("DIRECT", 5);
  m.PushDownloaded("HK", 9);
  // An empty name is not "DIRECT", so this byte counts as proxy traffic: 9 + 1 = 10 in both
  // download totals.
  m.PushDownloaded("", 1);
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{5, 10}));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{0, 10}));
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));  // not ticked yet
}

TEST(Tracker, CountsEveryOperationAndTheUnwrapHooks) {
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  auto [near, far] = deadline::Pipe();
  // The test keeps out to compare it with what the unwrap calls return.
  auto out = std::make_shared<ChainConn>(near, api::Chain{"HK"});
  auto t = NewTCPTracker(out, m, SomeMetadata(), nullptr, 0, 0, true);
  testing::RunTask([&, far = far]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The far end answers every chunk it receives with the same bytes.
    boost::asio::co_spawn(
        ex,
        [](netio::ConnPtr c) -> netio::Task<void> {
          std::vector<std::byte> b(64);
          for (;;) {
            auto n = co_await c->Read(b);
            // Closing the tracker at the end of the test makes this read fail, which ends the echo
            // task.
            if (!n) break;
            if (!co_await c->Write(std::span(b).first(*n))) break;
          }
          (void)c->Close();
        }(far),
        boost::asio::detached);

    // Five bytes up and five back through the span calls; the buffer calls below add three each
    // way. Both pairs must be counted.
    CO_ASSERT_TRUE(co_await t->Write(Bytes("hello")));
    std::vector<std::byte> b(64);
    auto n = co_await t->Read(b);
    CO_ASSERT_EQ(n.value_or(0), 5u);
    CO_ASSERT_TRUE(co_await t->WriteBuffer(buf::Buffer::Copy(Bytes("abc"))));
    auto rb = buf::Buffer::New(64);
    CO_ASSERT_TRUE(co_await t->ReadBuffer(rb));
    EXPECT_EQ(rb.Len(), 3u);

    // A copy loop that goes around the tracker reports through the hooks.
    auto reader = t->UnwrapReader();
    auto writer = t->UnwrapWriter();
    EXPECT_EQ(reader.first, out);
    EXPECT_EQ(writer.first, out);
    // No bytes move here: calling the hooks directly shows that the counts come from them and that
    // upload and download are not mixed up.
    writer.second(10);
    reader.second(20);
    (void)t->Close();
  });
  // 5 by Write, 3 by WriteBuffer and 10 by the hook make 18; on the download side 5 + 3 + 20 make
  // 28.
  EXPECT_EQ(t->Info()->UploadTotal.Load(), 5 + 3 + 10);
  EXPECT_EQ(t->Info()->DownloadTotal.Load(), 5 + 3 + 20);
  EXPECT_EQ(m->Total(), (std::pair<int64_t, int64_t>{18, 28}));
  EXPECT_EQ(m->Get(t->ID()), nullptr);
}

TEST(Tracker, RelayThroughTheTrackerIsCountedExactly) {
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  // Data runs clientEnd, inbound, relay, tracker, outNear, server, and the reply takes the same
  // way back. The test plays both outer ends.
  auto [clientEnd, inbound] = deadline::Pipe();
  auto [outNear, server] = deadline::Pipe();
  auto out = std::make_shared<ChainConn>(outNear, api::Chain{"HK"});
  auto t = NewTCPTracker(out, m, SomeMetadata(), nullptr, 0, 0, true);
  std::string got;
  testing::RunTask([&, clientEnd = clientEnd, inbound = inbound, server = server]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, net::Relay(inbound, t), boost::asio::detached);
    // The server reads the request, answers with twice as many bytes and closes.
    boost::asio::co_spawn(
        ex,
        [](netio::ConnPtr s) -> netio::Task<void> {
          std::vector<std::byte> b(4096);
          // One read is enough for the 1000 bytes of the request, which fit into the 4096-byte
          // buffer.
          auto n = co_await s->Read(b);
          if (n) {
            std::string reply(*n * 2, 'r');
            (void)co_await s->Write(Bytes(reply));
          }
          (void)s->Close();
        }(server),
        boost::asio::detached);
    // Request and reply differ in size, 1000 against 2000 bytes, so swapped directions would show
    // in the counters.
    std::string request(1000, 'q');
    CO_ASSERT_TRUE(co_await clientEnd->Write(Bytes(request)));
    std::vector<std::byte> b(4096);
    for (;;) {
      auto n = co_await clientEnd->Read(b);
      // The server's close reaches the client through the relay and ends this loop, so got then
      // holds the whole reply.
      if (!n) break;
      got.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    (void)clientEnd->Close();
  });
  EXPECT_EQ(got.size(), 2000u);
  EXPECT_EQ(t->Info()->UploadTotal.Load(), 1000);
  EXPECT_EQ(t->Info()->DownloadTotal.Load(), 2000);
  EXPECT_EQ(m->Total(), (std::pair<int64_t, int64_t>{1000, 2000}));
  EXPECT_EQ(m->Get(t->ID()), nullptr);  // the relay closed it
}

TEST(Tracker, SplicedRelayBetweenSocketsIsCountedThroughTheHooks) {
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  // 307200 bytes, more than four times the 65536-byte buffers used below, so neither direction is
  // done in one step.
  constexpr size_t kSize = 300 * 1024;  // several splice rounds
  int64_t echoed = 0;
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Real TCP sockets, because the splice path works on file descriptors, which an in-memory pipe
    // does not have.
    auto in = co_await net::testconn::TcpPair();
    auto out = co_await net::testconn::TcpPair();
    netio::ConnPtr client = in.first, inbound = in.second, outNear = out.first, server = out.second;
    auto outbound = std::make_shared<ChainConn>(outNear, api::Chain{"HK"});
    auto t = NewTCPTracker(outbound, m, SomeMetadata(), nullptr, 0, 0, true);
    boost::asio::co_spawn(ex, net::Relay(inbound, t), boost::asio::detached);
    // The server sends back everything it receives until the client's half-close.
    boost::asio::co_spawn(
        ex,
        [](netio::ConnPtr s) -> netio::Task<void> {
          std::vector<std::byte> b(65536);
          for (;;) {
            auto n = co_await s->Read(b);
            if (!n) break;
            if (!co_await s->Write(std::span(b).first(*n))) break;
          }
          (void)s->Close();
        }(server),
        boost::asio::detached);
    // Writing has a task of its own so that the loop below can read the echo at the same time. If
    // all of it were written first, full socket buffers could stop client, relay and server
    // together.
    boost::asio::co_spawn(
        ex,
        [](netio::ConnPtr c) -> netio::Task<void> {
          std::string chunk(kSize, 'z');
          (void)co_await c->Write(Bytes(chunk));
          // Ends the sending side but leaves reading open: the server sees the end, closes, and
          // the rest of the echo still arrives.
          netio::CloseWriteOrClose(c);
        }(client),
        boost::asio::detached);
    std::vector<std::byte> b(65536);
    for (;;) {
      auto n = co_await client->Read(b);
      if (!n) break;
      echoed += static_cast<int64_t>(*n);
    }
    (void)client->Close();
    // Both directions went around the tracker and the outbound layer, socket to socket.
    EXPECT_EQ(outbound->calls.load(), 0);
    // The map frees a closed tracker later; its sockets must go while their loop still runs.
    (void)t->Close();
    // Asks the map to free its retired entries here, inside the task, and fails the test if that
    // cannot be completed.
    EXPECT_TRUE(xsync::ebr::DrainForTesting());
  });
  EXPECT_EQ(echoed, static_cast<int64_t>(kSize));
  // The bytes bypassed the tracker's own read and write calls, so exact totals show that the
  // splice reported them through the hooks.
  EXPECT_EQ(m->Total(), (std::pair<int64_t, int64_t>{kSize, kSize}));
}

TEST(Tracker, NotCountedStillListedAndAnnounced) {
  HookGuard guard;
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  std::vector<std::string> announced;
  // Gets its value inside the hook: null there means that the id could not yet be found in the
  // manager.
  TrackerPtr seenStored;
  TrackerJoinHook.Store([&](const TrackerPtr& t) {
    announced.push_back(t->ID());
    seenStored = m->Get(t->ID());  // the hook runs before the tracker is stored
  });
  auto pc = std::make_shared<ScriptPacketConn>(api::Chain{"DNS-Proxy"});
  pc->replies = {"0123456789", "abc"};
  // 50 bytes of early upload; the final false keeps this connection out of the manager's totals
  // but not out of its list.
  auto t = NewUDPTracker(pc, m, SomeMetadata(), nullptr, 50, 0, false);
  ASSERT_EQ(announced, std::vector<std::string>{t->ID()});
  EXPECT_EQ(seenStored, nullptr);
  EXPECT_EQ(m->Get(t->ID()), t);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(64);
    auto r = co_await t->ReadFrom(b);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->n, 10u);
    auto w = co_await t->WaitReadFrom();
    CO_ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->Data.Len(), 3u);
    CO_ASSERT_TRUE(co_await t->WriteTo(Bytes("query"), *netio::ParseAddrPort("udp", "198.51.100.1:53")));
  });
  // 50 early bytes and the 5 of "query" make 55; the replies of 10 and 3 bytes make 13. The
  // tracker's own record counts even though the manager's totals stay at 0.
  EXPECT_EQ(t->Info()->UploadTotal.Load(), 55);
  EXPECT_EQ(t->Info()->DownloadTotal.Load(), 13);
  EXPECT_EQ(m->Total(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m->Snapshot().Connections.size(), 1u);
  EXPECT_TRUE(t->Close().has_value());
  EXPECT_TRUE(pc->closed);
  EXPECT_EQ(m->Snapshot().Connections.size(), 0u);
}

TEST(Manager, ResetZeroesTheCountersNotTheTrackers) {
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  // The early bytes, 40 up and 60 down, go into both the record and the manager, which gives the
  // reset something to clear.
  auto t = NewTCPTracker(Outbound({"HK"}), m, SomeMetadata(), nullptr, 40, 60, true);
  // Fills the rates, so the reset is tested on blip counters that are not 0.
  m->Tick();
  m->ResetStatistic();
  EXPECT_EQ(m->Total(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m->TotalTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m->Now(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m->NowTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
  m->Tick();  // nothing left in the temp counters either
  EXPECT_EQ(m->Now(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(t->Info()->UploadTotal.Load(), 40);
  EXPECT_EQ(t->Info()->DownloadTotal.Load(), 60);
}

TEST(Manager, GetRangeAndClose) {
  auto m = std::make_shared<Manager>();
  CloseAtEnd closer{m};
  auto a = NewTCPTracker(Outbound({"A"}), m, SomeMetadata(), nullptr, 0, 0, true);
  auto b = NewTCPTracker(Outbound({"B"}), m, SomeMetadata(), nullptr, 0, 0, true);
  EXPECT_EQ(m->Get(a->ID()), a);
  EXPECT_EQ(m->Get("00000000-0000-4000-8000-000000000000"), nullptr);
  // Closing from inside the visitor (close all connections) is allowed.
  int visited = 0;
  // Each Close removes its entry from the map while Range is walking it; both trackers must still
  // be visited, once each.
  m->Range([&](const TrackerPtr& t) {
    ++visited;
    (void)t->Close();
    return true;
  });
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(m->Get(a->ID()), nullptr);
  EXPECT_EQ(m->Get(b->ID()), nullptr);
  EXPECT_EQ(m->Snapshot().Connections.size(), 0u);
}

TEST(Manager, MemoryKeepsTheLastValueWhenUnreadable) {
  Manager gone(-1);  // no such process
  // The stored value starts at 0, so a first read that fails returns 0 and no error.
  EXPECT_EQ(gone.Memory(), 0u);
  Manager self;
  uint64_t rss = self.Memory();
  EXPECT_GT(rss, 0u);
  EXPECT_EQ(self.Snapshot().Memory, rss);  // the snapshot does not read it again
}

TEST(Manager, TickerMovesTheRateEverySecond) {
  Manager m;
  m.PushUploaded("HK", 42);
  m.StartTicker();
  m.StartTicker();  // idempotent
  // Allows three seconds for a step due after one, so a slow machine does not fail the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // 42 stays in the rate for one period before the next tick replaces it with 0, so the loop looks
  // every 20 ms, far more often than the ticker steps.
  while (m.Now().first != 42 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(m.Now().first, 42);
}

}  // namespace
}  // namespace zelk::statistic
