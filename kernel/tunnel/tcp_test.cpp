/*
 * Drives the tunnel's TCP path inside one process and checks the retry helper on its own. A
 * fixture test registers proxies and rules on the rig, gives HandleTCPConn one end of a pipe plus
 * metadata, and talks through the other end to an outbound that usually echoes. The handler runs
 * on the loop's thread while the checks run on the test's, so final counts are read after the done
 * flag turns true and log lines are waited for. Tests that need special outbound behaviour replace
 * the proxy's dial function before connecting.
 */
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/tunnel/retry.h"
#include "kernel/tunnel/test_doubles.h"

namespace zelk::tunnel {
namespace {

using namespace testing;
using api::NetWork;

// A client on one pipe end, the tunnel serving the other.
class TCP : public ::testing::Test {
 protected:
  // Hands the inbound end to the tunnel in a task of its own; returns the client end and a
  // flag that turns true when HandleTCPConn has returned.
  std::pair<netio::ConnPtr, std::shared_ptr<std::atomic<bool>>> Connect(api::MetadataPtr md) {
    auto [client, inbound] = deadline::Pipe();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = rig.tunnel;
    // The lambda captures nothing and takes everything as parameters. Parameters are copied into
    // the coroutine frame, while captures would live in the closure, which is gone once this
    // statement ends.
    loop.Spawn([](TunnelPtr t, netio::ConnPtr c, api::MetadataPtr md,
                  std::shared_ptr<std::atomic<bool>> done) -> netio::Task<void> {
      co_await t->HandleTCPConn(c, md);
      done->store(true);
    }(t, inbound, md, done));
    return {client, done};
  }
  // Writes, then reads until n bytes came back or the stream ended.
  std::string Exchange(const netio::ConnPtr& c, std::string data, size_t n) {
    return loop.Run([&]() -> netio::Task<std::string> {
      std::string got;
      // With empty data nothing is written and the call only reads. A failed write returns an
      // empty string, which the comparison with the expected echo then reports.
      if (!data.empty() && !co_await c->Write(Bytes(data))) co_return got;
      std::vector<std::byte> b(4096);
      // An echo may arrive in pieces, so reads go on until n is reached. The last read is not
      // trimmed, so the result can be longer than n and surplus bytes show in the comparison.
      while (got.size() < n) {
        auto r = co_await c->Read(b);
        if (!r) break;
        got += Text(std::span(b).first(*r));
      }
      co_return got;
    });
  }
  // Reads until the stream ends; true when it ended (rather than timing out).
  bool ReadsEnd(const netio::ConnPtr& c) {
    return loop.Run([&]() -> netio::Task<bool> {
      std::vector<std::byte> b(64);
      for (;;) {
        auto r = co_await c->Read(b);
        // A read error other than a timeout counts as the end; data that arrives before it is
        // thrown away. A stream that stays open and quiet runs into the time limit of Loop::Run
        // instead.
        if (!r) co_return !r.error().IsTimeout();
      }
    });
  }

  // Declared before loop and therefore destroyed after it, so the rig outlasts the loop object
  // that runs the tunnel's tasks.
  Rig rig;
  Loop loop;
};

TEST_F(TCP, RelaysThroughTheChosenProxyAndCounts) {
  LogCapture logs;
  auto proxy = rig.Add("Proxy");
  auto rule = HostIs("example.com", "Proxy");
  rig.Rules({rule});
  auto md = Inbound(NetWork::TCP, "example.com", "", 443);
  auto [client, done] = Connect(md);
  EXPECT_EQ(Exchange(client, "hello", 5), "hello");

  // While open it is listed with its chain and rule.
  auto snap = rig.manager->Snapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  EXPECT_EQ(snap.Connections[0]->Chain, (api::Chain{"Proxy"}));
  EXPECT_EQ(snap.Connections[0]->Rule, "Domain");
  EXPECT_EQ(snap.Connections[0]->RulePayload, "example.com");
  EXPECT_EQ(snap.Connections[0]->Metadata->RemoteDst, "remote.test:1");

  EXPECT_EQ(Exchange(client, "world!", 6), "world!");
  (void)client->Close();
  // The close reaches the handler on the loop's thread, so the empty list and the final totals are
  // read only after it has returned.
  ASSERT_TRUE(Eventually([&] { return done->load(); }));
  EXPECT_TRUE(rig.manager->Snapshot().Connections.empty());
  // Upload and download both end at 11: 5 bytes of hello plus 6 of world!, echoed in full.
  EXPECT_EQ(rig.manager->Total(), (std::pair<int64_t, int64_t>{11, 11}));
  EXPECT_EQ(rig.manager->TotalTraffic(true), (std::pair<int64_t, int64_t>{11, 11}));
  ASSERT_EQ(proxy->DialCount(), 1u);
  EXPECT_EQ(proxy->dials[0].Host, "example.com");
  EXPECT_TRUE(
      logs.WaitFor("[TCP] " + md->SourceDetail() + " --> example.com:443 match Domain(example.com) using Proxy"));
}

TEST_F(TCP, SuspendedClosesAtOnce) {
  // The rig has already put the tunnel into its running state; this call replaces that state, and
  // the handler then closes the client without a dial.
  rig.tunnel->OnSuspend();
  auto proxy = rig.Add("Proxy");
  rig.Rules({MatchAll("Proxy")});
  auto [client, done] = Connect(Inbound(NetWork::TCP, "example.com", "", 443));
  EXPECT_TRUE(ReadsEnd(client));
  ASSERT_TRUE(Eventually([&] { return done->load(); }));
  EXPECT_EQ(proxy->DialCount(), 0u);
}

TEST_F(TCP, InnerLoadingServesOnlyInnerConnections) {
  rig.tunnel->OnInnerLoading();
  auto proxy = rig.Add("Proxy");
  rig.Rules({MatchAll("Proxy")});
  // Not the kernel's own: closed without a single read.
  auto script = std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{"data"});
  loop.Run([&]() { return rig.tunnel->HandleTCPConn(script, Inbound(NetWork::TCP, "example.com", "", 443)); });
  EXPECT_TRUE(script->closed);
  EXPECT_EQ(script->reads, 0);
  EXPECT_EQ(proxy->DialCount(), 0u);

  // Same tunnel state and same rule; only the metadata type differs, and that alone lets the
  // connection through to the echo.
  auto [client, done] = Connect(Inbound(NetWork::TCP, "example.com", "", 443, api::Type::Inner));
  EXPECT_EQ(Exchange(client, "ping", 4), "ping");
  (void)client->Close();
  EXPECT_TRUE(Eventually([&] { return done->load(); }));
}

TEST_F(TCP, InvalidMetadataIsRefused) {
  LogCapture logs;
  auto [client, done] = Connect(Inbound(NetWork::TCP, "", "", 443));
  EXPECT_TRUE(ReadsEnd(client));
  EXPECT_TRUE(logs.WaitFor("[Metadata] not valid: &Metadata{NetWork:tcp"));
}

TEST_F(TCP, SpecialProxyThatDoesNotExist) {
  LogCapture logs;
  auto md = Inbound(NetWork::TCP, "example.com", "", 443);
  md->SpecialProxy = "Gone";
  auto [client, done] = Connect(md);
  EXPECT_TRUE(ReadsEnd(client));
  EXPECT_TRUE(logs.WaitFor("[Metadata] parse failed: proxy Gone not found"));
}

TEST_F(TCP, UnretriableErrorsDialOnce) {
  LogCapture logs;
  auto proxy = rig.Add("Proxy");
  proxy->dial = [](Context, api::MetadataPtr) -> netio::Task<Result<api::ConnPtr>> {
    // The known error sits under another message, so the retry has to recognise it through the
    // wrapping.
    co_return Fail(Error::Wrap("dial tcp: couldn't find ip", ErrIPNotFound()));
  };
  rig.Rules({MatchAll("Proxy")});
  auto [client, done] = Connect(Inbound(NetWork::TCP, "nowhere.example", "", 443));
  EXPECT_TRUE(ReadsEnd(client));
  ASSERT_TRUE(Eventually([&] { return done->load(); }));
  EXPECT_EQ(proxy->DialCount(), 1u);
  EXPECT_TRUE(logs.WaitFor("[TCP] dial Proxy (match Match/)"));
  EXPECT_EQ(logs.Count("[TCP] dial Proxy (match Match/)"), 1u) << logs.Dump();
}

TEST_F(TCP, FailingDialsAreRetriedAtMostTenTimes) {
  LogCapture logs;
  auto flaky = rig.Add("Flaky");
  auto failures = std::make_shared<std::atomic<int>>(3);
  flaky->dial = [failures](Context, api::MetadataPtr) -> netio::Task<Result<api::ConnPtr>> {
    // fetch_sub returns the value before the subtraction: 3, 2 and 1 fail, then 0 lets the fourth
    // dial through. That gives 4 dials and 3 logged failures.
    if (failures->fetch_sub(1) > 0) co_return Fail(Error("connect: connection refused"));
    co_return co_await FakeProxy::EchoDial("Flaky");
  };
  auto dead = rig.Add("Dead");
  dead->dial = [](Context, api::MetadataPtr) -> netio::Task<Result<api::ConnPtr>> {
    co_return Fail(Error("connect: connection refused"));
  };
  rig.Rules({HostIs("flaky.example", "Flaky"), HostIs("dead.example", "Dead")});

  auto [c1, d1] = Connect(Inbound(NetWork::TCP, "flaky.example", "", 443));
  EXPECT_EQ(Exchange(c1, "ok", 2), "ok");
  EXPECT_EQ(flaky->DialCount(), 4u);
  (void)c1->Close();

  auto [c2, d2] = Connect(Inbound(NetWork::TCP, "dead.example", "", 443));
  EXPECT_TRUE(ReadsEnd(c2));
  ASSERT_TRUE(Eventually([&] { return d2->load(); }));
  EXPECT_EQ(dead->DialCount(), 10u);
  // A finished handler does not mean its log lines have been collected, so the count is polled.
  // Flaky's dials came earlier, so its three lines can be counted directly afterwards.
  EXPECT_TRUE(Eventually([&] { return logs.Count("[TCP] dial Dead") == 10; })) << logs.Dump();
  EXPECT_EQ(logs.Count("[TCP] dial Flaky"), 3u);
}

TEST(Retry, DefaultPolicyAndBackOff) {
  RetryPolicy p;
  EXPECT_EQ(p.Attempts, 10);
  EXPECT_EQ(p.MinBackoff, std::chrono::milliseconds(10));
  EXPECT_EQ(p.MaxBackoff, std::chrono::seconds(1));
  // The waits of the default policy: the first exactly 10 ms, then within [10 ms, 10 ms x 2^n)
  // and never above 1 s.
  slowdown::Backoff b(2, true, p.MinBackoff, p.MaxBackoff);
  EXPECT_EQ(b.ForAttempt(0), std::chrono::milliseconds(10));
  for (int n = 1; n < 12; ++n) {
    // For n = 3 the upper limit is 80 ms; for n = 7 it would be 1280 ms, so the 1 s cap takes
    // over. The wait is only known to lie in a range, hence two bounds.
    auto d = b.ForAttempt(n);
    EXPECT_GE(d, std::chrono::milliseconds(10));
    EXPECT_LE(d, std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(10) * (1 << n), std::chrono::seconds(1)));
  }
}

TEST(Retry, StopsEarlyAndReportsTheLastAttempt) {
  Loop loop;
  struct Case {
    Error err;
    int attempts;
  } cases[] = {
      {ErrIPNotFound(), 1},
      {ErrIPVersion(), 1},
      {ErrIPv6Disabled(), 1},
      {Error::Wrap("dial: reject loopback connection", ErrRejectLoopback()), 1},
      {Error("connect: connection refused"), 10},
  };
  for (const auto& c : cases) {
    int attempts = 0, failures = 0;
    auto r = loop.Run([&]() {
      return retry<int>(
          Context::Background(),
          [&](Context) -> netio::Task<Result<int>> {
            ++attempts;
            co_return Fail(c.err);
          },
          [&](const Error&) { ++failures; },
          RetryPolicy{10, std::chrono::microseconds(100), std::chrono::microseconds(200)});
    });
    EXPECT_EQ(attempts, c.attempts) << c.err.Message();
    // The failure callback runs for the final attempt too, so its count equals the attempts and
    // not the waits between them, which would be 9 for the refusal.
    EXPECT_EQ(failures, c.attempts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.err.Message());
  }

  // The context ending during a wait: the attempt's error, not the context's.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  int attempts = 0;
  auto start = Clock::now();
  auto r = loop.Run([&]() {
    return retry<int>(
        ctx,
        [&](Context) -> netio::Task<Result<int>> {
          ++attempts;
          co_return Fail(Error("connect: connection refused"));
        },
        [](const Error&) {}, RetryPolicy{10, std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  });
  cancel();
  EXPECT_LT(attempts, 10);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "connect: connection refused");

  // A success after failures.
  int n = 0;
  auto ok = loop.Run([&]() {
    return retry<int>(
        Context::Background(),
        [&](Context) -> netio::Task<Result<int>> {
          // Calls 1 and 2 fail and call 3 returns 42; value_or(0) would give 0 had the retry given
          // up.
          if (++n < 3) co_return Fail(Error("refused"));
          co_return 42;
        },
        [](const Error&) {}, RetryPolicy{10, std::chrono::microseconds(100), std::chrono::microseconds(200)});
  });
  EXPECT_EQ(ok.value_or(0), 42);
}

TEST_F(TCP, EarlyClientBytesGoWithTheHandshake) {
  auto proxy = rig.Add("Early");
  auto outbound = std::make_shared<Slot<ChainConn>>();
  proxy->dial = [outbound](Context, api::MetadataPtr) -> netio::Task<Result<api::ConnPtr>> {
    co_await Sleep(50ms);  // the client speaks during the dial
    auto pipe = deadline::Pipe();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, Echo(pipe.second), boost::asio::detached);
    auto c = std::make_shared<ChainConn>(pipe.first, api::Chain{"Early"});
    // Makes ChainConn report NeedHandshake and record its first write. It is set before the
    // connection is returned, since the tunnel may ask at once.
    c->needHandshake = true;
    outbound->Set(c);
    co_return c;
  };
  rig.Rules({MatchAll("Early")});
  std::vector<int64_t> joinedUpload;
  // The hook stays set until another is stored, and it refers to a local vector; the null stored
  // below ends that use once the handler is done.
  statistic::TrackerJoinHook.Store(
      [&](const statistic::TrackerPtr& t) { joinedUpload.push_back(t->Info()->UploadTotal.Load()); });

  const std::string hundred(100, 'x');
  auto [client, done] = Connect(Inbound(NetWork::TCP, "example.com", "", 443));
  // The 100 bytes reach the outbound as its first write and come back once (not twice).
  EXPECT_EQ(Exchange(client, hundred, 100), hundred);
  ASSERT_TRUE(outbound->Get());
  EXPECT_EQ(outbound->Get()->FirstWrite(), hundred);
  (void)client->Close();
  ASSERT_TRUE(Eventually([&] { return done->load(); }));
  statistic::TrackerJoinHook.Store(nullptr);
  // The handshake bytes are already counted when the tracker joins, and the total of 100 below
  // shows that the relay does not count them again.
  EXPECT_EQ(joinedUpload, std::vector<int64_t>{100});
  EXPECT_EQ(rig.manager->Total().first, 100);
}

TEST_F(TCP, SilentClientGivesAnEmptyFirstWriteAfterThePeek) {
  auto proxy = rig.Add("Early");
  auto outbound = std::make_shared<Slot<ChainConn>>();
  proxy->dial = [outbound](Context, api::MetadataPtr) -> netio::Task<Result<api::ConnPtr>> {
    auto pipe = deadline::Pipe();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, Echo(pipe.second), boost::asio::detached);
    auto c = std::make_shared<ChainConn>(pipe.first, api::Chain{"Early"});
    c->needHandshake = true;
    outbound->Set(c);
    co_return c;
  };
  rig.Rules({MatchAll("Early")});
  auto start = Clock::now();
  auto [client, done] = Connect(Inbound(NetWork::TCP, "example.com", "", 443));
  // FirstWrite is nullopt until a write happens, so the empty string expected below means the
  // tunnel did write, with no bytes.
  ASSERT_TRUE(Eventually([&] {
    auto c = outbound->Get();
    return c && c->FirstWrite().has_value();
  }));
  auto waited = Clock::now() - start;
  EXPECT_EQ(outbound->Get()->FirstWrite(), "");
  EXPECT_GE(waited, 150ms);  // the peek waited for the client
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(Exchange(client, "later", 5), "later");
  auto snap = rig.manager->Snapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  (void)client->Close();
  ASSERT_TRUE(Eventually([&] { return done->load(); }));
  EXPECT_EQ(rig.manager->Total().first, 5);
}

TEST_F(TCP, RejectWhoseHandshakeWriteFailsIsStillTracked) {
  LogCapture logs;
  auto reject = rig.Add("REJECT", api::AdapterType::Reject);
  reject->dial = [](Context, api::MetadataPtr) -> netio::Task<Result<api::ConnPtr>> {
    auto pipe = deadline::Pipe();
    auto c = std::make_shared<ChainConn>(pipe.first, api::Chain{"REJECT"});
    c->needHandshake = true;
    // The dial succeeds and only the first write fails. The tracker has to join all the same,
    // which the hook below records by ID.
    c->failFirstWrite = true;
    co_return c;
  };
  rig.Rules({MatchAll("REJECT")});
  auto md = Inbound(NetWork::TCP, "ads.example", "", 443);
  std::vector<std::string> joined;
  statistic::TrackerJoinHook.Store([&](const statistic::TrackerPtr& t) { joined.push_back(t->ID()); });
  auto [client, done] = Connect(md);
  EXPECT_TRUE(ReadsEnd(client));
  ASSERT_TRUE(Eventually([&] { return done->load(); }));
  statistic::TrackerJoinHook.Store(nullptr);
  EXPECT_EQ(joined.size(), 1u);
  EXPECT_EQ(reject->DialCount(), 1u);  // a success: no retry
  EXPECT_TRUE(logs.WaitFor("match Match using REJECT"));
}

TEST_F(TCP, HostsEntryIsDialledByAddress) {
  auto hosts = std::make_shared<FakeHosts>();
  // An address entry, not an alias: with IsDomain false, FakeHosts reports a match only when an
  // address is asked for.
  hosts->entries["intranet.example"] = HostValue{false, "", {IP("10.0.0.7")}};
  rig.tunnel->SetDNS(DNS{nullptr, nullptr, hosts});
  auto proxy = rig.Add("Proxy");
  rig.Rules({MatchAll("Proxy")});
  auto md = Inbound(NetWork::TCP, "intranet.example", "", 80);
  auto [client, done] = Connect(md);
  EXPECT_EQ(Exchange(client, "x", 1), "x");
  ASSERT_EQ(proxy->DialCount(), 1u);
  // The proxy is given the address without the host, while the inbound metadata checked below
  // keeps both.
  EXPECT_EQ(proxy->dials[0].Host, "");
  EXPECT_EQ(api::IPString(proxy->dials[0].DstIP), "10.0.0.7");
  EXPECT_EQ(md->DNSMode, api::DNSMode::Hosts);
  EXPECT_EQ(api::IPString(md->DstIP), "10.0.0.7");
  EXPECT_EQ(md->Host, "intranet.example");  // the connection still shows its host
  (void)client->Close();
}

TEST_F(TCP, SniffingRescuesAMissingFakeRecord) {
  LogCapture logs;
  auto mapper = std::make_shared<FakeMapper>();
  mapper->fakePrefix = "198.18.";
  rig.tunnel->SetDNS(DNS{nullptr, mapper, nullptr});
  auto sniffer = std::make_shared<FakeSniffer>();
  sniffer->domain = "sniffed.example";
  rig.tunnel->UpdateSniffer(sniffer);
  auto proxy = rig.Add("Proxy");
  rig.Rules({HostIs("sniffed.example", "Proxy")});

  auto [client, done] = Connect(Inbound(NetWork::TCP, "", "198.18.0.77", 443));
  EXPECT_EQ(Exchange(client, "hi", 2), "hi");
  ASSERT_EQ(proxy->DialCount(), 1u);
  EXPECT_EQ(proxy->dials[0].Host, "sniffed.example");
  (void)client->Close();

  sniffer->domain.clear();  // nothing to sniff: given up
  auto md = Inbound(NetWork::TCP, "", "198.18.0.78", 443);
  auto [c2, d2] = Connect(md);
  EXPECT_TRUE(ReadsEnd(c2));
  EXPECT_TRUE(logs.WaitFor("[Metadata PreHandle] error: fake DNS record 198.18.0.78 missing"));
  EXPECT_TRUE(logs.WaitFor("[Metadata PreHandle] failed to sniff a domain for connection " + md->SourceDetail() +
                           " --> 198.18.0.78:443, give up"));
  EXPECT_EQ(proxy->DialCount(), 1u);
  // One sniff per connection, the failed one included, since the double counts before it looks at
  // its domain.
  EXPECT_EQ(sniffer->tcpCalls.load(), 2);
}

}  // namespace
}  // namespace zelk::tunnel
