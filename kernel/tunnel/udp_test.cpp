#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "kernel/api/sniffer/sniffer.h"
#include "kernel/tunnel/test_doubles.h"

namespace zelk::tunnel {
namespace {

using namespace testing;
using api::NetWork;

class UDPTest : public ::testing::Test {
 protected:
  UDPTest() {
    rig.tunnel->SetExecutor(loop.Executor());
    proxy = rig.Add("Proxy");
    rig.Rules({MatchAll("Proxy")});
  }
  ~UDPTest() override { rig.EndUDP(); }
  std::shared_ptr<FakePacket> Send(std::string data, std::string from, api::MetadataPtr md) {
    auto p = std::make_shared<FakePacket>(std::move(data), testing::UDP(from));
    rig.tunnel->HandleUDPPacket(p, md);
    return p;
  }
  static api::MetadataPtr To(std::string host, std::string ip, uint16_t port) {
    return Inbound(NetWork::UDP, std::move(host), std::move(ip), port);
  }
  // 198.18.0.5 is the fake address of fake.example, which the proxy resolves to 203.0.113.7.
  std::shared_ptr<Slot<EchoPacketConn>> FakeAddressOfOneHost() {
    auto mapper = std::make_shared<FakeMapper>();
    mapper->fakePrefix = "198.18.";
    mapper->hosts = {{"198.18.0.5", "fake.example"}};
    rig.tunnel->SetDNS(DNS{nullptr, mapper, nullptr});
    auto slot = std::make_shared<Slot<EchoPacketConn>>();
    proxy->listen = [slot](Context, api::MetadataPtr) -> netio::Task<Result<api::PacketConnPtr>> {
      auto pc = std::make_shared<EchoPacketConn>(api::Chain{"Proxy"});
      pc->dns = {{"fake.example", IP("203.0.113.7")}};
      slot->Set(pc);
      co_return pc;
    };
    return slot;
  }
  // The proxy's packet connections record what they are sent and never answer.
  std::shared_ptr<Slot<EchoPacketConn>> SilentProxy() {
    auto slot = std::make_shared<Slot<EchoPacketConn>>();
    proxy->listen = [slot](Context, api::MetadataPtr) -> netio::Task<Result<api::PacketConnPtr>> {
      auto pc = std::make_shared<EchoPacketConn>(api::Chain{"Proxy"});
      pc->answer = false;
      slot->Set(pc);
      co_return pc;
    };
    return slot;
  }
  static bool AllReleasedOnce(const std::vector<std::shared_ptr<FakePacket>>& packets) {
    for (auto& p : packets) {
      if (p->drops != 1) return false;
    }
    return true;
  }
  bool EntryExists(const std::string& client) { return rig.tunnel->NatTable()->Get(FlowKeyOf(client)) != nullptr; }
  static std::string FlowKeyOf(const std::string& client) { return api::FlowKey(*netio::ParseAddrPort("udp", client)); }

  Rig rig;
  Loop loop;
  std::shared_ptr<FakeProxy> proxy;
};

TEST_F(UDPTest, EachSourceGetsItsOwnEntry) {
  auto a = Send("qa", "192.168.1.5:1000", To("", "203.0.113.1", 53));
  auto b = Send("qb", "192.168.1.6:1000", To("", "203.0.113.1", 53));
  ASSERT_TRUE(Eventually([&] { return !a->Replies().empty() && !b->Replies().empty(); }));
  EXPECT_EQ(a->Replies()[0], (std::pair<std::string, std::string>{"re:qa", "203.0.113.1:53"}));
  EXPECT_EQ(b->Replies()[0], (std::pair<std::string, std::string>{"re:qb", "203.0.113.1:53"}));
  EXPECT_EQ(proxy->ListenCount(), 2u);
  EXPECT_EQ(rig.manager->Snapshot().Connections.size(), 2u);
  EXPECT_TRUE(Eventually([&] { return a->drops == 1 && b->drops == 1; }));
  // Two bytes up and five down for each source.
  EXPECT_EQ(rig.manager->Total(), (std::pair<int64_t, int64_t>{4, 10}));
  EXPECT_TRUE(EntryExists("192.168.1.5:1000"));
  EXPECT_TRUE(EntryExists("192.168.1.6:1000"));
}

TEST_F(UDPTest, OneSourceManyDestinationsSharesOneSession) {
  auto slot = std::make_shared<Slot<EchoPacketConn>>();
  proxy->listen = [slot](Context, api::MetadataPtr) -> netio::Task<Result<api::PacketConnPtr>> {
    auto pc = std::make_shared<EchoPacketConn>(api::Chain{"Proxy"});
    pc->dns = {{"a.example", IP("192.0.2.1")}, {"b.example", IP("192.0.2.2")}, {"c.example", IP("192.0.2.3")}};
    slot->Set(pc);
    co_return pc;
  };
  std::vector<std::shared_ptr<FakePacket>> sent;
  for (int round = 0; round < 2; ++round) {
    for (std::string host : {"a.example", "b.example", "c.example"}) {
      sent.push_back(Send("q-" + host, "192.168.1.5:2000", To(host, "", 53)));
    }
  }
  ASSERT_TRUE(Eventually([&] { return slot->Get() && slot->Get()->Sent().size() == 6; }));
  auto pc = slot->Get();
  EXPECT_EQ(proxy->ListenCount(), 1u);
  EXPECT_EQ(rig.manager->Snapshot().Connections.size(), 1u);
  // Each destination resolved once, for its first datagram.
  EXPECT_EQ(pc->Resolved(), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  auto out = pc->Sent();
  EXPECT_EQ(out[0], (std::pair<std::string, std::string>{"q-a.example", "192.0.2.1:53"}));
  EXPECT_EQ(out[5], (std::pair<std::string, std::string>{"q-c.example", "192.0.2.3:53"}));
  // Replies follow the newest datagram's way in.
  ASSERT_TRUE(Eventually([&] {
    size_t n = 0;
    for (auto& p : sent) n += p->Replies().size();
    return n == 6;
  }));
}

TEST_F(UDPTest, AKnownFlowDropsADatagramToAFakeAddressWithoutItsRecord) {
  auto slot = FakeAddressOfOneHost();
  auto first = Send("one", "192.168.1.5:3100", To("", "198.18.0.5", 53));
  ASSERT_TRUE(Eventually([&] { return !first->Replies().empty(); }));
  // The flow is known now: later datagrams reach its sender straight away.
  auto lost = Send("two", "192.168.1.5:3100", To("", "198.18.0.9", 53));
  auto third = Send("three", "192.168.1.5:3100", To("", "198.18.0.5", 53));
  ASSERT_TRUE(Eventually([&] { return !third->Replies().empty() && lost->drops == 1; }));
  auto pc = slot->Get();
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->Sent(),
            (std::vector<std::pair<std::string, std::string>>{{"one", "203.0.113.7:53"}, {"three", "203.0.113.7:53"}}));
  EXPECT_TRUE(lost->Replies().empty());
  EXPECT_EQ(proxy->ListenCount(), 1u);
}

TEST_F(UDPTest, RepliesSeemToComeFromTheFakeAddress) {
  auto slot = FakeAddressOfOneHost();
  auto p = Send("hello", "192.168.1.5:3000", To("", "198.18.0.5", 53));
  ASSERT_TRUE(Eventually([&] { return !p->Replies().empty(); }));
  auto pc = slot->Get();
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->Sent()[0].second, "203.0.113.7:53");
  EXPECT_EQ(p->Replies()[0], (std::pair<std::string, std::string>{"re:hello", "198.18.0.5:53"}));
  ASSERT_EQ(proxy->ListenCount(), 1u);
  EXPECT_EQ(proxy->listens[0].Host, "fake.example");
  EXPECT_EQ(proxy->listens[0].DNSMode, api::DNSMode::FakeIP);
}

// What waits for a flow's sender leaves in batches of one destination each, in the order it
// came, and every datagram is sent once and released once.
TEST_F(UDPTest, QueuedDatagramsLeaveInOrderInOneBatchPerDestinationRun) {
  std::atomic<bool> open{false};
  auto slot = std::make_shared<Slot<EchoPacketConn>>();
  proxy->listen = [&open, slot](Context, api::MetadataPtr) -> netio::Task<Result<api::PacketConnPtr>> {
    while (!open.load()) co_await Sleep(1ms);  // the flow's datagrams queue up meanwhile
    auto pc = std::make_shared<EchoPacketConn>(api::Chain{"Proxy"});
    pc->answer = false;
    slot->Set(pc);
    co_return pc;
  };
  const std::string client = "192.168.1.5:7000";
  std::vector<std::shared_ptr<FakePacket>> packets;
  std::vector<std::pair<std::string, std::string>> expected;
  const auto send = [&](int i, const char* ip) {
    packets.push_back(Send("d" + std::to_string(i), client, To("", ip, 53)));
    expected.emplace_back("d" + std::to_string(i), std::string(ip) + ":53");
  };
  send(0, "203.0.113.1");
  // The entry's dial has begun once the first datagram has been handed to its sender.
  ASSERT_TRUE(Eventually([&] { return proxy->ListenCount() == 1; }));
  // 40 to one destination, 20 to another, 40 to the first again: the sender takes up to 64
  // at a time.
  for (int i = 1; i < 40; ++i) send(i, "203.0.113.1");
  for (int i = 40; i < 60; ++i) send(i, "203.0.113.2");
  for (int i = 60; i < 100; ++i) send(i, "203.0.113.1");
  open = true;
  ASSERT_TRUE(Eventually([&] { return slot->Get() && slot->Get()->Sent().size() == 100; }));
  auto pc = slot->Get();
  EXPECT_EQ(pc->Sent(), expected);
  EXPECT_EQ(pc->Batches(), (std::vector<size_t>{40, 20, 4, 36}));
  EXPECT_TRUE(Eventually([&] { return AllReleasedOnce(packets); }));
  // The statistics counted every byte sent.
  EXPECT_TRUE(Eventually([&] { return rig.manager->Total().first == 290; }));
}

// An inbound may give a flow's datagrams one record: the tunnel routes each datagram by
// the record fixed (a mapped address unmapped, an address written as a host taken as the
// address) but leaves the shared record as it was, on the worker's path for the first
// datagram as on the known flow's path for the rest.
TEST_F(UDPTest, AFlowsSharedRecordIsRoutedFixedAndNeverChanged) {
  struct Case {
    const char* host;
    const char* ip;
    const char* client;
    const char* sentTo;
  } cases[] = {
      {"", "::ffff:203.0.113.1", "192.168.1.5:7100", "203.0.113.1:53"},
      {"203.0.113.9", "", "192.168.1.5:7200", "203.0.113.9:53"},
  };
  for (const auto& c : cases) {
    auto slot = SilentProxy();
    auto shared = To(c.host, c.ip, 53);
    const auto before = MetadataRecord(*shared);
    std::vector<std::shared_ptr<FakePacket>> packets;
    packets.push_back(Send("d0", c.client, shared));
    ASSERT_TRUE(Eventually([&] { return slot->Get() && slot->Get()->Sent().size() == 1; })) << c.client;
    for (int i = 1; i < 20; ++i) packets.push_back(Send("d" + std::to_string(i), c.client, shared));
    ASSERT_TRUE(Eventually([&] { return slot->Get()->Sent().size() == 20; })) << c.client;
    auto sent = slot->Get()->Sent();
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i], (std::pair<std::string, std::string>{"d" + std::to_string(i), c.sentTo})) << c.client;
    }
    EXPECT_EQ(MetadataRecord(*shared), before) << c.client;
    EXPECT_TRUE(Eventually([&] { return AllReleasedOnce(packets); }));
  }
}

// A datagram of a known flow that the reading thread hands straight to the sender does not
// pass an older one of its source that a worker has taken from its queue but not yet handled.
TEST_F(UDPTest, AKnownFlowsDatagramDoesNotPassOneTheWorkerStillHolds) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> held, opened;
  rig.tunnel->SetUDPWorkerHook([&](const api::PacketAdapter& p) {
    const std::string data = Text(p.Data());
    if (data != "d0" && data != "d1") return;
    std::unique_lock lock(mu);
    held.insert(data);
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return opened.count(data) != 0; });
  });
  const auto isHeld = [&](const char* d) {
    std::lock_guard lock(mu);
    return held.count(d) != 0;
  };
  const auto open = [&](const char* d) {
    std::lock_guard lock(mu);
    opened.insert(d);
    cv.notify_all();
  };
  auto slot = SilentProxy();
  const std::string client = "192.168.1.5:7100";
  std::vector<std::shared_ptr<FakePacket>> packets;
  const auto send = [&](const char* d) { packets.push_back(Send(d, client, To("", "203.0.113.1", 53))); };
  send("d0");
  ASSERT_TRUE(Eventually([&] { return isHeld("d0"); }));
  send("d1");  // the flow is not known yet: it queues behind the first
  open("d0");
  // The worker has made the flow with the first and taken the second from its queue.
  ASSERT_TRUE(Eventually([&] { return isHeld("d1"); }));
  ASSERT_TRUE(EntryExists(client));
  send("d2");
  open("d1");
  ASSERT_TRUE(Eventually([&] { return slot->Get() && slot->Get()->Sent().size() == 3; }));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"d0", "203.0.113.1:53"}, {"d1", "203.0.113.1:53"}, {"d2", "203.0.113.1:53"}};
  EXPECT_EQ(slot->Get()->Sent(), expected);
  EXPECT_TRUE(Eventually([&] { return AllReleasedOnce(packets); }));
}

TEST_F(UDPTest, FailedDialDropsTheQueueAndTheNextDatagramDialsAgain) {
  LogCapture logs;
  std::atomic<int> calls{0};
  proxy->listen = [&calls](Context, api::MetadataPtr) -> netio::Task<Result<api::PacketConnPtr>> {
    if (calls.fetch_add(1) == 0) {
      co_await Sleep(50ms);  // datagrams queue up meanwhile
      co_return Fail(ErrIPNotFound());
    }
    co_return std::make_shared<EchoPacketConn>(api::Chain{"Proxy"});
  };
  std::vector<std::shared_ptr<FakePacket>> early;
  for (int i = 0; i < 3; ++i) early.push_back(Send("early", "192.168.1.5:4000", To("", "203.0.113.1", 53)));
  ASSERT_TRUE(Eventually([&] {
    for (auto& p : early) {
      if (p->drops != 1) return false;
    }
    return true;
  }));
  for (auto& p : early) EXPECT_TRUE(p->Replies().empty());
  EXPECT_TRUE(logs.WaitFor("[UDP] dial Proxy (match Match/)"));
  ASSERT_TRUE(Eventually([&] { return !EntryExists("192.168.1.5:4000"); }));

  auto later = Send("later", "192.168.1.5:4000", To("", "203.0.113.1", 53));
  ASSERT_TRUE(Eventually([&] { return !later->Replies().empty(); }));
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(UDPTest, IdleEntryEndsAndCleansUp) {
  LogCapture logs;
  auto slot = std::make_shared<Slot<EchoPacketConn>>();
  proxy->listen = [slot](Context, api::MetadataPtr) -> netio::Task<Result<api::PacketConnPtr>> {
    auto pc = std::make_shared<EchoPacketConn>(api::Chain{"Proxy"});
    pc->answer = false;  // the server never replies
    slot->Set(pc);
    co_return pc;
  };
  const std::string key = "192.168.1.5:5000";
  auto start = Clock::now();
  Send("ping", key, To("", "203.0.113.1", 53));
  ASSERT_TRUE(Eventually([&] { return slot->Get() && slot->Get()->Sent().size() == 1; }));
  auto pc = slot->Get();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(pc->mu);
    return pc->lastReadDeadline != TimePoint{};
  }));
  {
    std::lock_guard lock(pc->mu);
    EXPECT_GE(pc->lastReadDeadline - start, 59s);
    EXPECT_LE(pc->lastReadDeadline - start, 61s);
  }
  EXPECT_EQ(rig.manager->Snapshot().Connections.size(), 1u);
  auto local = std::make_shared<EchoPacketConn>(api::Chain{});
  ASSERT_TRUE(rig.tunnel->NatTable()->AddForLocalConn(FlowKeyOf(key), "203.0.113.1:53", local));

  pc->Expire();  // what the 60 s read deadline does
  ASSERT_TRUE(Eventually([&] { return rig.manager->Snapshot().Connections.empty(); }));
  EXPECT_TRUE(Eventually([&] { return local->closed.load(); }));
  EXPECT_TRUE(pc->closed.load() || pc->closedByExpiry.load());
  EXPECT_TRUE(logs.WaitFor("Closing TProxy local conn... lAddr=" + key + " rAddr=203.0.113.1:53"));
  EXPECT_TRUE(Eventually([&] { return !EntryExists(key); }));

  Send("again", key, To("", "203.0.113.1", 53));
  EXPECT_TRUE(Eventually([&] { return proxy->ListenCount() == 2; }));
  // End the new entry too, so that no read of it is still pending when the rig goes.
  ASSERT_TRUE(Eventually([&] {
    auto again = slot->Get();
    return again != pc && again->Sent().size() == 1;
  }));
  slot->Get()->Expire();
  EXPECT_TRUE(Eventually([&] { return rig.manager->Snapshot().Connections.empty(); }));
}

TEST_F(UDPTest, RefusedDatagramsAreDropped) {
  LogCapture logs;
  rig.tunnel->OnSuspend();
  auto suspended = Send("x", "192.168.1.5:6000", To("", "203.0.113.1", 53));
  EXPECT_TRUE(Eventually([&] { return suspended->drops == 1; }));
  rig.tunnel->OnRunning();
  auto invalid = Send("x", "192.168.1.5:6001", To("", "", 53));
  EXPECT_TRUE(Eventually([&] { return invalid->drops == 1; }));
  EXPECT_TRUE(logs.WaitFor("[Metadata] not valid: &Metadata{NetWork:udp"));
  auto mapper = std::make_shared<FakeMapper>();
  mapper->fakePrefix = "198.18.";
  rig.tunnel->SetDNS(DNS{nullptr, mapper, nullptr});
  auto stale = Send("x", "192.168.1.5:6002", To("", "198.18.9.9", 53));
  EXPECT_TRUE(Eventually([&] { return stale->drops == 1; }));
  EXPECT_TRUE(logs.WaitFor("[Metadata PreHandle] error: fake DNS record 198.18.9.9 missing"));
  EXPECT_EQ(proxy->ListenCount(), 0u);
}

TEST_F(UDPTest, WithoutAnExecutorNothingIsServed) {
  Rig bare;  // no executor installed
  auto p = std::make_shared<FakePacket>("x", testing::UDP("192.168.1.5:7000"));
  bare.tunnel->HandleUDPPacket(p, To("", "203.0.113.1", 53));
  EXPECT_EQ(p->drops.load(), 1);
}

}  // namespace
}  // namespace zelk::tunnel

namespace zelk::tunnel {
namespace {

// A sniffing wrapper whose sniff becomes ready only when the test says so.
class WaitingSender final : public api::PacketSender, public api::sniffer::SniffWaiter {
 public:
  explicit WaitingSender(api::PacketSenderPtr inner) : inner_(std::move(inner)) {
    std::tie(ready, release) = WithCancel(Context::Background());
  }
  void AddMapping(const api::Metadata& o, const api::Metadata& m) override { inner_->AddMapping(o, m); }
  void Close() override { inner_->Close(); }
  netio::Task<void> WaitSniff() override { co_await ready.Wait(); }
  Result<void> DoSniff(api::Metadata& md) override {
    sniffedWhenReady = ready.Done();
    md.Host = "sniffed.example";
    return inner_->DoSniff(md);
  }
  netio::Task<void> Process(api::PacketConnPtr c, api::WriteBackProxyPtr w) override {
    return inner_->Process(std::move(c), std::move(w));
  }
  netio::Addr RestoreReadFrom(const netio::Addr& from) override { return inner_->RestoreReadFrom(from); }
  void Send(api::PacketAdapterPtr p) override {
    // A sender that is made but not yet in the table is still in the table's maker, under
    // its lock.
    if (table && sends.fetch_add(1) == 0) firstSentOutsideTheMaker = table->Get(p->Key()) != nullptr;
    inner_->Send(std::move(p));
  }

  api::NatTablePtr table;
  std::atomic<int> sends{0};
  std::atomic<bool> firstSentOutsideTheMaker{false};
  Context ready;
  CancelFunc release;
  std::atomic<bool> sniffedWhenReady{false};

 private:
  api::PacketSenderPtr inner_;
};

class WrappingSniffer final : public SnifferDispatcher {
 public:
  bool Enable() const override { return true; }
  netio::Task<bool> TCPSniff(net::BufferedConnPtr, api::Metadata&) override { co_return false; }
  api::PacketSenderPtr UDPSniff(api::PacketAdapterPtr, api::PacketSenderPtr s) override {
    std::lock_guard lock(mu_);
    wrapper_ = std::make_shared<WaitingSender>(std::move(s));
    wrapper_->table = table;
    return wrapper_;
  }
  std::shared_ptr<WaitingSender> Wrapper() {
    std::lock_guard lock(mu_);
    return wrapper_;
  }
  api::NatTablePtr table;  // set before the first datagram

 private:
  std::mutex mu_;
  std::shared_ptr<WaitingSender> wrapper_;
};

TEST_F(UDPTest, TheFlowAwaitsItsSniffBeforeDoSniff) {
  auto sniffer = std::make_shared<WrappingSniffer>();
  rig.tunnel->UpdateSniffer(sniffer);
  rig.tunnel->SetSniffing(true);
  auto p = Send("q", "192.168.1.5:1000", To("", "203.0.113.1", 443));
  ASSERT_TRUE(Eventually([&] { return sniffer->Wrapper() != nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(proxy->ListenCount(), 0u);  // the dial waits for the sniff
  sniffer->Wrapper()->release();
  ASSERT_TRUE(Eventually([&] { return proxy->ListenCount() == 1u; }));
  EXPECT_TRUE(sniffer->Wrapper()->sniffedWhenReady.load());
}

// A sniffing sender reads each datagram it is sent: the first reaches it once the flow is in
// the table, out of the table's lock, and still leaves before the flow's later ones.
TEST_F(UDPTest, ASniffingFlowGetsItsFirstDatagramOutsideTheTablesLockAndInOrder) {
  auto sniffer = std::make_shared<WrappingSniffer>();
  sniffer->table = rig.tunnel->NatTable();
  rig.tunnel->UpdateSniffer(sniffer);
  rig.tunnel->SetSniffing(true);
  auto slot = SilentProxy();
  std::vector<std::shared_ptr<FakePacket>> packets;
  for (const char* d : {"q0", "q1", "q2"}) packets.push_back(Send(d, "192.168.1.5:1000", To("", "203.0.113.1", 443)));
  ASSERT_TRUE(Eventually([&] { return sniffer->Wrapper() && sniffer->Wrapper()->sends == 3; }));
  EXPECT_TRUE(sniffer->Wrapper()->firstSentOutsideTheMaker.load());
  sniffer->Wrapper()->release();
  ASSERT_TRUE(Eventually([&] { return slot->Get() && slot->Get()->Sent().size() == 3; }));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"q0", "203.0.113.1:443"}, {"q1", "203.0.113.1:443"}, {"q2", "203.0.113.1:443"}};
  EXPECT_EQ(slot->Get()->Sent(), expected);
  EXPECT_TRUE(Eventually([&] { return AllReleasedOnce(packets); }));
}

}  // namespace
}  // namespace zelk::tunnel
