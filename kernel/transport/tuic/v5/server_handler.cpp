/*
 * Serves one client's QUIC connection by decoding its datagrams and streams and calling the
 * owner's functions. Authenticated and HandleTimeout both settle the same gate through Decide, and
 * TCP relays and UDP packets wait on that gate in WaitAuth. The user name is stored under mu_ when
 * the gate is decided and read by the relays afterwards. UDP packets go through ParsePacket, where
 * the association's own defragger joins fragments before the hand-over.
 */
#include "kernel/transport/tuic/v5/server_handler.h"

#include <mutex>

#include <openssl/crypto.h>

#include "kernel/transport/tuic/types/auth_gate.h"
#include "kernel/transport/tuic/types/on_strand.h"
#include "kernel/transport/tuic/types/server_side.h"
#include "kernel/transport/tuic/v5/defragger.h"
#include "kernel/transport/tuic/v5/packet_conn.h"
#include "kernel/transport/tuic/v5/stream_read.h"
#include "kernel/transport/tuic/v5/token.h"

namespace zelk::tuic::v5 {
namespace {

using types::QuicLive;

// Hyphens go before bytes 4, 6, 8 and 10, which gives the usual groups of 8-4-4-4-12 hex digits.
std::string UuidText(std::span<const std::byte, 16> u) {
  std::string s;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", uint8_t(u[i]));
  }
  return s;
}

class Handler final : public types::ServerHandler, public std::enable_shared_from_this<Handler> {
 public:
  // Members are initialised in the order they are declared, so live_ takes its copy before udp_
  // moves from live, and option_ is already set when udp_ reads the packet size from it.
  Handler(std::shared_ptr<const ServerOption> option, QuicLive live, std::string uuid)
      : option_(std::move(option)),
        live_(live),
        udp_(std::move(live), std::move(uuid), option_->MaxUdpRelayPacketSize) {}

  bool AuthOk() const override { return auth_.Ok(); }

  void HandleTimeout() override { Decide(false, types::kCloseAuthenticationTimeout, "AuthenticationTimeout", ""); }

  netio::Task<Result<void>> HandleMessage(std::vector<uint8_t> datagram) override {
    ByteReader r(std::as_bytes(std::span(datagram)));
    auto head = ReadCommandHead(r);
    if (!head) co_return Fail(head.error());
    if (head->TYPE == CommandType::Packet) {
      auto p = ReadPacketWithHead(*head, r);
      if (!p) co_return Fail(p.error());
      co_await ParsePacket(std::move(*p), types::UdpRelayMode::Datagram);
    } else if (head->TYPE == CommandType::Heartbeat) {
      // Heartbeats are only checked for form. Other command types in a datagram are ignored
      // without an error.
      if (auto h = ReadHeartbeatWithHead(*head, r); !h) co_return Fail(h.error());
    }
    co_return Result<void>{};
  }

  netio::Task<Result<void>> HandleStream(net::BufferedConnPtr conn) override {
    auto reader = conn->Reader();
    auto c = co_await ReadConnect(*reader);
    if (!c) co_return Fail(c.error());
    // The Connect is decoded before the wait, but nothing is relayed until the gate opens. A
    // refused client gets its stream closed, and that is not reported as an error of the stream.
    if (!co_await WaitAuth()) {
      (void)conn->Close();
      co_return Result<void>{};
    }
    if (auto r = option_->HandleTcpFn(conn, c->ADDR.SocksAddr(), {types::WithInUser(AuthUser())}); !r) {
      (void)conn->Close();
      co_return Fail(r.error());
    }
    co_return Result<void>{};
  }

  netio::Task<Result<void>> HandleUniStream(std::shared_ptr<net::BufferedReader> reader) override {
    auto head = co_await ReadCommandHead(*reader);
    if (!head) co_return Fail(head.error());
    // The reader moves on with the command's body still unread in it.
    co_return co_await types::ServeUniCommand(*head, std::move(reader), this);
  }

  // The commands of a unidirectional stream (types::ServeUniCommand).
  Result<void> Authenticated(const Authenticate& a) {
    auto user = option_->Users.find(a.UUID);
    bool ok = false;
    // An unknown UUID leaves ok false and ends in the same Decide call as a wrong token, with the
    // same code and reason.
    if (user != option_->Users.end()) {
      auto token = GenToken(*live_.conn, a.UUID, user->second);
      if (!token) return Fail(token.error());
      // The time CRYPTO_memcmp takes does not depend on where the tokens differ.
      ok = CRYPTO_memcmp(token->data(), a.TOKEN.data(), token->size()) == 0;
    }
    Decide(ok, types::kCloseAuthenticationFailed, "AuthenticationFailed",
           ok ? UuidText(a.UUID) : UuidText(std::array<std::byte, 16>{}));
    return {};
  }

  netio::Task<void> ParsePacket(Packet p, types::UdpRelayMode mode) {
    if (!co_await WaitAuth()) co_return;
    // Copied out first, because p is moved into the defragger before the id is used again.
    const uint16_t assoc = p.ASSOC_ID;
    auto in = udp_.Open(assoc);
    if (!in) co_return;
    auto whole = in->extra.Feed(std::move(p));
    if (!whole) co_return;
    (void)option_->HandleUdpFn(whole->ADDR.SocksAddr(), udp_.Received(assoc, *in, mode, std::move(whole->DATA)),
                               {types::WithInUser(AuthUser())});
  }

  void Dissociate(uint16_t assoc) { udp_.Dissociate(assoc); }

 private:
  void Decide(bool ok, uint64_t code, const char* reason, std::string user) {
    // The callback captures the local user by reference, so it must run before this call returns.
    auth_.Decide(ok, *live_.conn, code, reason, [&] {
      std::lock_guard lock(mu_);
      auth_user_ = std::move(user);
    });
  }

  netio::Task<bool> WaitAuth() { return auth_.Wait(); }

  // Returns a copy, so callers hold no reference into auth_user_ after the lock is released.
  std::string AuthUser() {
    std::lock_guard lock(mu_);
    return auth_user_;
  }

  const std::shared_ptr<const ServerOption> option_;
  const QuicLive live_;
  types::AuthGate auth_;
  std::mutex mu_;
  std::string auth_user_;  // under mu_
  types::ServerAssociations<QuicStreamPacketConn, PacketConnOptions, DeFragger> udp_;
};

}  // namespace

std::shared_ptr<types::ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, QuicLive live,
                                                       std::string uuid) {
  return std::make_shared<Handler>(std::move(option), std::move(live), std::move(uuid));
}

}  // namespace zelk::tuic::v5
