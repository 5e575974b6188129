/*
 * Drives the dispatcher end to end over loopback TCP pairs and checks its verdict, the rewritten
 * metadata and what stays buffered. A TCP test builds its config from TLSAndHTTP, turns it into a
 * dispatcher with Make and hands that to Sniff, which returns a SniffRun to assert on. The
 * failure-cache tests call Sniff repeatedly on one dispatcher, so there the order and number of
 * calls are the thing under test. UDP needs no sockets: prepared datagrams go straight into the
 * sender that UDPSniff returns.
 */
#include "kernel/component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "kernel/common/net/buffered.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/sniffer/errors.h"
#include "kernel/component/sniffer/test_fixtures.h"

namespace zelk::sniffer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Matches only a host equal to one of the names, with no case folding and no suffix rule, so a
// test must list the name in exactly the form the dispatcher looks up.
class Domains final : public api::DomainMatcher {
 public:
  explicit Domains(std::set<std::string> names) : names_(std::move(names)) {}
  bool MatchDomain(const std::string& host) const override { return names_.contains(host); }

 private:
  std::set<std::string> names_;
};

class Address final : public api::IpMatcher {
 public:
  // `ip` must be a valid address literal, because the parse result is dereferenced at once.
  explicit Address(std::string ip) : ip_(*netio::ParseIP(ip)) {}
  bool MatchIp(const netio::IPAddr& ip) const override { return ip == ip_; }

 private:
  netio::IPAddr ip_;
};

DomainMatchers DomainList(std::set<std::string> names) { return {std::make_shared<Domains>(std::move(names))}; }
IpMatchers IpList(std::string ip) { return {std::make_shared<Address>(std::move(ip))}; }

// Each port becomes a range of one: {443, 8443} gives (443,443) and (8443,8443).
PortRanges Ports(std::initializer_list<uint16_t> ports) {
  PortRanges r;
  for (auto p : ports) r.emplace_back(p, p);
  return r;
}

// Metadata with a destination IP and no host. The skip cases list these same two addresses, and
// the failure cache is keyed by destination IP and port, so calls with equal ports share one
// count.
api::Metadata PureIp(uint16_t port = 443) {
  api::Metadata md;
  md.SrcIP = netio::ParseIP("10.0.0.2");
  md.SrcPort = 50000;
  md.DstIP = netio::ParseIP("93.184.216.34");
  md.DstPort = port;
  return md;
}

// Empty port lists leave TLS on 443 and HTTP on 80. ParsePureIp admits flows that have only an IP
// and ForceDnsMapping those in RedirHost mode; the table switches each off in turn to show that it
// matters.
Config TLSAndHTTP() {
  Config c;
  c.Enable = true;
  c.Sniffers[Type::TLS] = {true, {}};
  c.Sniffers[Type::HTTP] = {true, {}};
  c.ParsePureIp = true;
  c.ForceDnsMapping = true;
  return c;
}

DispatcherPtr Make(Config c) {
  auto [d, err] = NewDispatcher(std::move(c));
  // The message is streamed only when the expectation fails, so an empty `err` is not
  // dereferenced.
  EXPECT_FALSE(err) << err->Message();
  return d;
}

Bytes TLSHello(const std::string& name) { return OpenSSLClientHello(name); }
// The blank line after Host matters: the HTTP sniffer reads one byte past the Host line to rule
// out a folded value.
Bytes HTTPRequest(const std::string& host) {
  Bytes b;
  Append(b, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  return b;
}

// The delay is waited before this chunk is written, so it counts from the end of the previous
// write.
struct Chunk {
  Duration delay;
  Bytes data;
};

// `peeked` separates a connection that was examined without success from one that was skipped
// outright; `sniffed` is false for both.
struct SniffRun {
  bool sniffed = false;
  api::Metadata md;
  bool peeked = false;
  Duration took{};
  size_t buffered = 0;
};

// Sniffs the server end of a loopback TCP pair while the client end sends the chunks, then
// closes (or, with `stayOpen`, keeps silent).
SniffRun Sniff(Dispatcher& d, api::Metadata md, std::vector<Chunk> chunks, bool stayOpen = false) {
  return zelk::testing::RunTask([&]() -> netio::Task<SniffRun> {
    auto [client, server] = co_await zelk::testing::TcpPair();
    // Captures nothing and takes its arguments by value, so they live in the coroutine's own frame
    // and the detached writer does not depend on this lambda's or Sniff's locals.
    auto writer = [](netio::ConnPtr c, std::vector<Chunk> chunks, bool stayOpen) -> netio::Task<void> {
      for (auto& ch : chunks) {
        if (ch.delay > Duration::zero()) co_await net::testconn::Sleep(ch.delay);
        (void)co_await c->Write(ch.data);
      }
      // Ending the stream tells a waiting sniff that no more bytes will come; with `stayOpen` it
      // gets neither data nor an end.
      if (!stayOpen) (void)c->Close();
    };
    // Detached so that writing and sniffing overlap. Awaiting the writer here would send every
    // chunk before TCPSniff starts and make the delays meaningless.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, writer(client, chunks, stayOpen),
                          boost::asio::detached);
    auto conn = net::NewBufferedConn(server);
    SniffRun run;
    run.md = md;
    // Started after the pair is connected, so `took` leaves the connection setup out.
    const TimePoint start = Clock::now();
    run.sniffed = co_await d.TCPSniff(conn, run.md);
    run.took = Clock::now() - start;
    // Read before the ends are closed, so both values show what the sniff itself left behind.
    run.peeked = conn->Peeked();
    run.buffered = conn->Buffered();
    (void)client->Close();
    (void)server->Close();
    co_return run;
  });
}

TEST(Dispatcher, Table) {
  struct Case {
    const char* name;
    // Applied to a fresh TLSAndHTTP config, so a case spells out only what differs from it.
    std::function<void(Config&)> edit;
    api::Metadata md;
    Bytes data;
    bool sniffed;
    std::string host;       // the metadata's host afterwards
    std::string sniffHost;  // its sniffed host afterwards
    bool dstIP;             // whether it still has its destination IP
  };
  // A flow that already has a host name in FakeIP mode: expected to be left alone unless
  // ForceDomain lists that name.
  auto fakeIp = [] {
    auto md = PureIp();
    md.Host = "fake.example";
    md.DNSMode = api::DNSMode::FakeIP;
    return md;
  };
  // A flow whose host came with RedirHost mode: expected to be sniffed only while ForceDnsMapping
  // is on.
  auto redirHost = [] {
    auto md = PureIp();
    md.Host = "mapped.example";
    md.DNSMode = api::DNSMode::RedirHost;
    return md;
  };
  auto none = [](Config&) {};
  // A successful sniff with override replaces Host and drops the destination IP. In "override off"
  // the flow counts as sniffed too, but only SniffHost becomes "o.example", while Host stays
  // "mapped.example" and the IP remains.
  const Case cases[] = {
      {"pure ip", none, PureIp(), TLSHello("a.example"), true, "a.example", "a.example", false},
      {"http on 80", none, PureIp(80), HTTPRequest("B.example"), true, "b.example", "b.example", false},
      {"tls default port only", none, PureIp(8443), TLSHello("a.example"), false, "", "", true},
      {"tls on listed ports",
       [](Config& c) {
         // A list replaces the default port, so 443 has to be named again beside 8443.
         c.Sniffers[Type::TLS].Ports = Ports({443, 8443});
       },
       PureIp(8443), TLSHello("a.example"), true, "a.example", "a.example", false},
      {"pure ip not parsed", [](Config& c) { c.ParsePureIp = false; }, PureIp(), TLSHello("a.example"), false, "", "",
       true},
      {"fake ip not forced", none, fakeIp(), TLSHello("real.example"), false, "fake.example", "", true},
      {"fake ip forced", [](Config& c) { c.ForceDomain = DomainList({"fake.example"}); }, fakeIp(),
       TLSHello("real.example"), true, "real.example", "real.example", false},
      {"redir-host mapping", none, redirHost(), TLSHello("r.example"), true, "r.example", "r.example", false},
      {"redir-host without mapping", [](Config& c) { c.ForceDnsMapping = false; }, redirHost(), TLSHello("r.example"),
       false, "mapped.example", "", true},
      {"override off", [](Config& c) { c.Sniffers[Type::TLS].OverrideDest = false; }, redirHost(),
       TLSHello("o.example"), true, "mapped.example", "o.example", true},
      {"skip domain", [](Config& c) { c.SkipDomain = DomainList({"s.example"}); }, PureIp(), TLSHello("s.example"),
       false, "", "", true},
      {"skip dst beats force",
       [](Config& c) {
         // The same flow is sniffed in "fake ip forced", so the refusal here can come only from
         // the destination rule.
         c.SkipDstAddress = IpList("93.184.216.34");
         c.ForceDomain = DomainList({"fake.example"});
       },
       fakeIp(), TLSHello("a.example"), false, "fake.example", "", true},
      {"skip src", [](Config& c) { c.SkipSrcAddress = IpList("10.0.0.2"); }, PureIp(), TLSHello("a.example"), false, "",
       "", true},
      {"ip literal name", none, PureIp(), TLSHello("1.2.3.4"), false, "", "", true},
      {"http on the tls port", [](Config& c) { c.Sniffers[Type::HTTP].Ports = Ports({443}); }, PureIp(),
       HTTPRequest("h.example"), true, "h.example", "h.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = TLSAndHTTP();
    c.edit(config);
    // A new dispatcher for each case: several cases fail on the same address and port, and a
    // shared failure cache could make later ones be skipped.
    auto d = Make(std::move(config));
    auto run = Sniff(*d, c.md, {{0ms, c.data}});
    EXPECT_EQ(run.sniffed, c.sniffed);
    EXPECT_EQ(run.md.Host, c.host);
    EXPECT_EQ(run.md.SniffHost, c.sniffHost);
    EXPECT_EQ(run.md.DstIP.has_value(), c.dstIP);
    if (c.sniffed) {
      // Holds with override off as well: that case starts in RedirHost mode and must still end in
      // Normal.
      EXPECT_EQ(run.md.DNSMode, api::DNSMode::Normal);
      EXPECT_EQ(run.buffered, c.data.size());  // everything peeked stays for the relay
    }
  }
}

TEST(Dispatcher, HelloInTwoSegments300msApart) {
  auto d = Make(TLSAndHTTP());
  const Bytes hello = TLSHello("late.example");
  // Neither half holds a complete hello, so the sniff has to keep the first one and wait for the
  // second.
  const size_t half = hello.size() / 2;
  auto run =
      Sniff(*d, PureIp(),
            {{0ms, Bytes(hello.begin(), hello.begin() + half)}, {300ms, Bytes(hello.begin() + half, hello.end())}});
  EXPECT_TRUE(run.sniffed);
  EXPECT_EQ(run.md.Host, "late.example");
  // A success before the second segment would be wrong; 250 ms instead of 300 leaves room for
  // timer and scheduling jitter.
  EXPECT_GE(run.took, 250ms);
}

TEST(Dispatcher, SilentClientCostsOneSecond) {
  auto d = Make(TLSAndHTTP());
  // With no data and no end of stream, only the sniff's own time limit can finish this call.
  auto run = Sniff(*d, PureIp(), {}, /*stayOpen=*/true);
  EXPECT_FALSE(run.sniffed);
  // The limit is one second: the lower bound allows 100 ms of timer slack, the upper one a slow
  // machine.
  EXPECT_GE(run.took, 900ms);
  EXPECT_LT(run.took, 3s);
}

TEST(Dispatcher, HelloBeyond64KiBFails) {
  auto d = Make(TLSAndHTTP());
  // The 70000 bytes of padding alone exceed 64 KiB (65536 bytes), so the complete hello cannot fit
  // in that much data however it is cut.
  const Bytes huge = Records(HandshakeHello({Padding(70000), ServerName("huge.example")}));
  auto run = Sniff(*d, PureIp(), {{0ms, huge}});
  EXPECT_FALSE(run.sniffed);
  EXPECT_EQ(run.md.SniffHost, "");
}

TEST(Dispatcher, RepeatedFailuresSkipTheDestination) {
  auto d = Make(TLSAndHTTP());
  const Bytes garbage(20, std::byte{0x7f});
  // Checks `peeked`, since `sniffed` would be false with or without the skip. The sixth failure is
  // still examined; its effect shows on the next connection.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(Sniff(*d, PureIp(), {{0ms, garbage}}).peeked) << i;
  // The seventh is not even peeked, hello or not.
  auto skipped = Sniff(*d, PureIp(), {{0ms, TLSHello("a.example")}});
  // The hello sent here is valid, so the refusal comes from the cached count and not from the
  // data.
  EXPECT_FALSE(skipped.sniffed);
  EXPECT_FALSE(skipped.peeked);
  // Another port of the same address is another destination.
  EXPECT_TRUE(Sniff(*d, PureIp(80), {{0ms, HTTPRequest("b.example")}}).sniffed);
}

TEST(Dispatcher, ForcedHostsAreNotCountedAndSuccessClears) {
  Config c = TLSAndHTTP();
  c.ForceDomain = DomainList({"forced.example"});
  auto d = Make(std::move(c));
  // Same address and port as plain PureIp(), so if these eight failures were counted, the last
  // sniff of this dispatcher would be skipped.
  auto forced = PureIp();
  forced.Host = "forced.example";
  const Bytes garbage(20, std::byte{0x7f});
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(Sniff(*d, forced, {{0ms, garbage}}).peeked) << i;
  EXPECT_TRUE(Sniff(*d, PureIp(), {{0ms, TLSHello("ok.example")}}).sniffed);

  // Five failures, a success, five more: the count started again, so still sniffed.
  auto d2 = Make(TLSAndHTTP());
  // Five is one short of the six failures after which a destination is skipped.
  for (int i = 0; i < 5; ++i) (void)Sniff(*d2, PureIp(), {{0ms, garbage}});
  EXPECT_TRUE(Sniff(*d2, PureIp(), {{0ms, TLSHello("ok.example")}}).sniffed);
  // Had the success not cleared the count, the first of these would be the sixth failure and the
  // final hello would be skipped.
  for (int i = 0; i < 5; ++i) (void)Sniff(*d2, PureIp(), {{0ms, garbage}});
  EXPECT_TRUE(Sniff(*d2, PureIp(), {{0ms, TLSHello("ok.example")}}).sniffed);
}

// Connections on several threads share one dispatcher and its failure cache.
TEST(Dispatcher, ConcurrentSniffsShareTheFailureCache) {
  auto d = Make(TLSAndHTTP());
  const Bytes garbage(20, std::byte{0x7f});
  // Atomic because four threads increment it.
  std::atomic<int> sniffed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing by reference works because the threads are joined before these locals go out of
    // scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        (void)Sniff(*d, PureIp(), {{0ms, garbage}});  // counted against one destination
        // Port 80 is a separate cache key, so the failures piling up on 443 must not stop these.
        if (Sniff(*d, PureIp(80), {{0ms, HTTPRequest("c.example")}}).sniffed) ++sniffed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 3 rounds each.
  EXPECT_EQ(sniffed.load(), 12);
  EXPECT_FALSE(Sniff(*d, PureIp(), {{0ms, TLSHello("a.example")}}).peeked);  // 12 failures: skipped
}

TEST(Dispatcher, NewDispatcherAndNewSniffer) {
  Config c = TLSAndHTTP();
  c.Sniffers[Type::QUIC] = {false, Ports({443, 8443})};
  // Passes a copy, because `c` is extended with an unknown kind further down.
  auto [d, err] = NewDispatcher(c);
  ASSERT_FALSE(err);
  ASSERT_EQ(d->Sniffers().size(), 3u);
  EXPECT_EQ(d->Sniffers()[0].sniffer->Protocol(), "tls");
  EXPECT_EQ(d->Sniffers()[1].sniffer->Protocol(), "http");
  EXPECT_EQ(d->Sniffers()[2].sniffer->Protocol(), "quic");
  // Only QUIC was given 8443; TLS has no list and keeps to its default port.
  EXPECT_TRUE(d->Sniffers()[2].sniffer->SupportPort(8443));
  EXPECT_FALSE(d->Sniffers()[0].sniffer->SupportPort(8443));
  EXPECT_TRUE(d->Enable());

  // The three valid sniffers are still configured, yet the result has none: one unknown kind
  // discards the whole set.
  c.Sniffers[static_cast<Type>(7)] = {};
  auto [empty, bad] = NewDispatcher(c);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, ErrUnsupportedSniffer());
  EXPECT_FALSE(empty->Enable());
  EXPECT_TRUE(empty->Sniffers().empty());
  EXPECT_FALSE(NewSniffer(static_cast<Type>(7), true, {}));
}

TEST(Dispatcher, ValidDomains) {
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},
      {"a_b.example", true},
      {"example.com.", true},
      {".", false},
      {"", false},
      {"1.2.3.4", false},
      {"-a.example", false},
      {"a-.example", false},
      {"a..b", false},
      {"2001:db8::1", false},
      {"123.example", true},
      {std::string(64, 'a') + ".x", false},
      {"sp ace.example", false},
  };
  // The 64-letter label is one over the limit of 63, and "123.example" passes because only a name
  // made up entirely of digits and dots is refused.
  for (const auto& [host, ok] : cases) EXPECT_EQ(IsValidDomain(host), ok) << host;
  std::string long253;
  while (long253.size() < 253) long253 += "abcdefghi.";
  // The loop stops at 260 characters. Cutting to 253 leaves 25 labels of nine letters with their
  // dots (250) plus "abc", so the name ends in a letter and not in a dot.
  long253.resize(253);
  EXPECT_TRUE(IsValidDomain(long253));
  // 254 characters are accepted only when the last is the final dot; the next check has the same
  // length without one.
  EXPECT_TRUE(IsValidDomain(long253 + "."));
  EXPECT_FALSE(IsValidDomain(long253 + "a"));
}

// DoSniff succeeds without touching the metadata, so any change the test sees was made by the
// wrapper around this sender.
class NullSender final : public api::PacketSender {
 public:
  void AddMapping(const api::Metadata&, const api::Metadata&) override {}
  void Close() override {}
  Result<void> DoSniff(api::Metadata&) override { return {}; }
  netio::Task<void> Process(api::PacketConnPtr, api::WriteBackProxyPtr) override { co_return; }
  netio::Addr RestoreReadFrom(const netio::Addr& from) override { return from; }
  void Send(api::PacketAdapterPtr) override {}
};

TEST(Dispatcher, UDPFlowsToQuicPortsAreWrapped) {
  Config c = TLSAndHTTP();
  c.Sniffers[Type::QUIC] = {true, {}};
  c.SkipDomain = DomainList({"skip.example"});
  auto d = Make(std::move(c));
  // Marks the flow as UDP, since PureIp leaves the network unset and sniffers are chosen by
  // network as well as port.
  auto udp = [](uint16_t port, Bytes data) {
    auto md = std::make_shared<api::Metadata>(PureIp(port));
    md->NetWork = api::NetWork::UDP;
    return api::NewPacketAdapter(std::make_shared<Datagram>(std::move(data)), md);
  };
  // QUIC carries TLS handshake messages in CRYPTO frames without the TLS record layer, so the
  // record framing is removed first.
  const Bytes hello = Unrecord(OpenSSLClientHello("udp.example"));
  InitialParams params;
  params.minPayload = 1162;
  auto first = udp(443, ProtectInitial(params, CryptoFrame(0, hello)));
  auto inner = std::make_shared<NullSender>();
  // No sniffer covers 53/udp. Getting the same pointer back is how the test recognises a flow that
  // was not wrapped.
  EXPECT_EQ(d->UDPSniff(udp(53, {}), inner), inner);
  auto wrapped = d->UDPSniff(first, inner);
  ASSERT_NE(wrapped, inner);
  // Sent before DoSniff is called, so that the wrapper has the hello when it is asked for the
  // name.
  wrapped->Send(first);
  api::Metadata md = PureIp();
  ASSERT_TRUE(wrapped->DoSniff(md));
  EXPECT_EQ(md.Host, "udp.example");
  EXPECT_EQ(md.SniffHost, "udp.example");
  EXPECT_FALSE(md.DstIP);

  // A skipped name leaves the flow's metadata alone.
  const Bytes skipHello = Unrecord(OpenSSLClientHello("skip.example"));
  auto skipFirst = udp(443, ProtectInitial(params, CryptoFrame(0, skipHello)));
  auto skipped = d->UDPSniff(skipFirst, inner);
  skipped->Send(skipFirst);
  api::Metadata md2 = PureIp();
  // Dropping a skipped name is not an error: DoSniff still reports success.
  ASSERT_TRUE(skipped->DoSniff(md2));
  EXPECT_EQ(md2.SniffHost, "");
  EXPECT_TRUE(md2.DstIP);

  // Not sniffed at all: the sender is the tunnel's own.
  Config off = TLSAndHTTP();
  off.Sniffers[Type::QUIC] = {true, {}};
  // QUIC still covers port 443 here, so this switch alone decides that the flow is not wrapped.
  off.ParsePureIp = false;
  EXPECT_EQ(Make(std::move(off))->UDPSniff(first, inner), inner);
}

}  // namespace
}  // namespace zelk::sniffer
