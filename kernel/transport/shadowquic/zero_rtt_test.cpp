// Session resumption with 0-RTT under JLS: the proof sealed before the ticket's binder, the
// server taking the second connection's request in 0-RTT packets, and what it refuses: a
// ticket shown again for early data, a binder not made with the ticket's key, a hello whose
// proof fails.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel/common/testing/loop.h"
#include "kernel/transport/hysteria2/wrapped_packet_conn.h"
#include "kernel/transport/quic/wire/header.h"
#include "kernel/transport/shadowquic/client.h"
#include "kernel/transport/shadowquic/test_rig.h"

namespace zelk::shadowquic {
namespace {

using testing::kUser;
using testing::TestServer;

// Counts the 0-RTT packets that reach the server's socket (its descriptor hidden, so the
// listener reads every datagram through the counter).
class ZeroRttCounter final : public hysteria2::WrappedPacketConn {
 public:
  ZeroRttCounter(netio::PacketConnPtr inner, std::atomic<int>* count)
      : WrappedPacketConn(std::move(inner)), count_(count) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    auto got = co_await inner_->ReadFrom(p);
    if (got) {
      quic::wire::ByteView d(reinterpret_cast<const uint8_t*>(p.data()), got->n);
      while (!d.empty()) {
        auto h = quic::wire::ParseHeader(d, 8);
        if (!h || h->type == quic::wire::PacketType::kOneRtt || h->packet_len > d.size()) break;
        if (h->type == quic::wire::PacketType::kZeroRtt) ++*count_;
        d = d.subspan(h->packet_len);
      }
    }
    co_return got;
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    return inner_->WriteTo(p, to);
  }

 private:
  std::atomic<int>* count_;
};

struct Outcome {
  bool served = false;  // the echo came back
  bool resumed = false, early_accepted = false;
  uint64_t zero_rtt_sent = 0, zero_rtt_refused = 0;
};

// One proxied stream of a fresh client whose dials keep their tickets in `sessions`.
netio::Task<Outcome> OneStream(uint16_t port, jls::User user, std::shared_ptr<tls::ClientSessionCache> sessions) {
  auto dialed = std::make_shared<std::shared_ptr<quic::Connection>>();
  ClientOption o;
  o.Dial = [port, user, sessions, dialed](Context) -> netio::Task<Result<std::shared_ptr<quic::Connection>>> {
    auto c = co_await testing::DialTestServer(port, user, {"h3"}, quic::wire::kVersion1, sessions);
    if (c) *dialed = *c;
    co_return c;
  };
  auto client = std::make_shared<Client>(std::move(o));
  Outcome out;
  auto target = std::make_shared<api::Metadata>();
  target->Host = "example.com";
  target->DstPort = 443;
  if (auto c = co_await client->DialContext(Context::Background(), target)) {
    const std::string hello = "a request that may travel in 0-RTT";
    std::string back(hello.size(), '\0');
    out.served = (co_await (*c)->Write(std::as_bytes(std::span(hello)))).has_value() &&
                 (co_await netio::ReadFull(**c, std::as_writable_bytes(std::span(back)))).has_value() && back == hello;
    (void)(*c)->Close();
  }
  if (auto conn = *dialed) {
    (void)co_await conn->HandshakeComplete();  // a refused one's state stays empty
    out.resumed = conn->TlsState().did_resume;
    out.early_accepted = conn->TlsState().early_data_accepted;
    const auto stats = conn->GetStats();
    out.zero_rtt_sent = stats.zero_rtt_packets_sent;
    out.zero_rtt_refused = stats.zero_rtt_packets_refused;
  }
  (void)client->Close();
  co_return out;
}

void TakeEarlyData(ServerOption& o) {
  o.QUICConfig.early_data = true;
  o.QUICConfig.session_tickets = true;
}

// The first connection's ticket.
netio::Task<tls::ClientSessionPtr> FirstTicket(uint16_t port) {
  auto sessions = std::make_shared<tls::ClientSessionCache>(1);
  auto first = co_await OneStream(port, kUser, sessions);
  EXPECT_TRUE(first.served);
  EXPECT_FALSE(first.resumed);
  (void)co_await quic::testing::WaitUntil([&] { return sessions->Size() == 1; }, std::chrono::seconds(10));
  co_return sessions->Take("example.test");
}

std::shared_ptr<tls::ClientSessionCache> Holding(tls::ClientSessionPtr session) {
  auto c = std::make_shared<tls::ClientSessionCache>(1);
  c->Put("example.test", std::move(session));
  return c;
}

TEST(ShadowQuicZeroRtt, TheSecondConnectionSendsItsRequestInZeroRtt) {
  std::atomic<int> zero_rtt{0};
  TestServer server(TakeEarlyData, [&](netio::PacketConnPtr pc) {
    return std::make_shared<ZeroRttCounter>(std::move(pc), &zero_rtt);
  });
  ASSERT_TRUE(server.Running());
  zelk::testing::Loop loop;
  const uint16_t port = server.Port();
  auto [ticket, second] = loop.Run([](uint16_t port) -> netio::Task<std::pair<tls::ClientSessionPtr, Outcome>> {
    auto ticket = co_await FirstTicket(port);
    if (!ticket) co_return std::pair{ticket, Outcome{}};
    co_return std::pair{ticket, co_await OneStream(port, kUser, Holding(ticket))};
  }(port));
  ASSERT_TRUE(ticket) << "the first connection brought no ticket";
  EXPECT_EQ(ticket->max_early_data, tls::kQuicEarlyData);
  EXPECT_TRUE(second.served);
  EXPECT_TRUE(second.resumed);
  EXPECT_TRUE(second.early_accepted);
  EXPECT_GT(second.zero_rtt_sent, 0u);
  EXPECT_EQ(second.zero_rtt_refused, 0u);
  // Only the second connection's request came in 0-RTT packets.
  EXPECT_GT(zero_rtt.load(), 0);
  std::lock_guard lock(server.seen.mu);
  EXPECT_EQ(server.seen.tcp, 2);
  EXPECT_EQ(server.seen.users, (std::set<std::string>{"alice"}));
}

TEST(ShadowQuicZeroRtt, ReplaysForgedBindersAndFailedProofsBringNoEarlyData) {
  TestServer server(TakeEarlyData);
  ASSERT_TRUE(server.Running());
  zelk::testing::Loop loop;
  const uint16_t port = server.Port();
  auto ticket = loop.Run(FirstTicket(port));
  ASSERT_TRUE(ticket);
  auto forged = std::make_shared<tls::ClientSession>();
  forged->cipher_suite = ticket->cipher_suite;
  tls::Bytes key(ticket->psk.View().begin(), ticket->psk.View().end());
  key[0] ^= 0x01;
  forged->psk = tls::SecretBytes(std::move(key));
  forged->ticket = ticket->ticket;
  forged->age_add = ticket->age_add;
  forged->lifetime = ticket->lifetime;
  forged->max_early_data = ticket->max_early_data;
  forged->received = ticket->received;
  forged->alpn = ticket->alpn;
  forged->app_data = ticket->app_data;

  struct Case {
    const char* why;
    tls::ClientSessionPtr session;
    jls::User user;
    bool served, resumed, early;
  } cases[] = {
      {"the ticket's first use takes 0-RTT", ticket, kUser, true, true, true},
      // Shown again, the ticket still resumes, but its early data goes again at 1-RTT.
      {"a replayed ticket", ticket, kUser, true, true, false},
      {"a binder not made with the ticket's key", forged, kUser, false, false, false},
      {"a hello that proves no user", ticket, {"alice", "wrong"}, false, false, false},
  };
  int served = 1;  // the first connection's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = loop.Run(OneStream(port, c.user, Holding(c.session)));
    EXPECT_EQ(got.served, c.served);
    EXPECT_EQ(got.resumed, c.resumed);
    EXPECT_EQ(got.early_accepted, c.early);
    // A refused handshake may end before the request leaves at all.
    if (c.served) {
      EXPECT_GT(got.zero_rtt_sent, 0u) << "the request was not sent in 0-RTT";
      if (!c.early) EXPECT_GT(got.zero_rtt_refused, 0u);
      ++served;
    }
    std::lock_guard lock(server.seen.mu);
    EXPECT_EQ(server.seen.tcp, served);
  }
}

}  // namespace
}  // namespace zelk::shadowquic
