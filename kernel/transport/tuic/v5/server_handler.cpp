#include "kernel/transport/tuic/v5/server_handler.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <openssl/crypto.h>

#include "kernel/transport/tuic/types/auth_gate.h"
#include "kernel/transport/tuic/types/server_udp_packet.h"
#include "kernel/transport/tuic/types/on_strand.h"
#include "kernel/transport/tuic/v5/defragger.h"
#include "kernel/transport/tuic/v5/packet_conn.h"
#include "kernel/transport/tuic/v5/stream_read.h"
#include "kernel/transport/tuic/v5/token.h"

namespace zelk::tuic::v5 {
namespace {

using types::QuicLive;

std::string UuidText(std::span<const std::byte, 16> u) {
  std::string s;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", uint8_t(u[i]));
  }
  return s;
}

struct UdpInput {
  std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>(false);
  DeFragger defragger;
};

class Handler final : public types::ServerHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<const ServerOption> option, QuicLive live, std::string uuid)
      : option_(std::move(option)), live_(std::move(live)), uuid_(std::move(uuid)) {}

  bool AuthOk() const override { return auth_.Ok(); }

  void HandleTimeout() override {
    Decide(false, types::kCloseAuthenticationTimeout, "AuthenticationTimeout", "");
  }

  netio::Task<Result<void>> HandleMessage(std::vector<uint8_t> datagram) override {
    ByteReader r(std::as_bytes(std::span(datagram)));
    auto head = ReadCommandHead(r);
    if (!head) co_return Fail(head.error());
    if (head->TYPE == CommandType::Packet) {
      auto p = ReadPacketWithHead(*head, r);
      if (!p) co_return Fail(p.error());
      co_await ParsePacket(std::move(*p), types::UdpRelayMode::Datagram);
    } else if (head->TYPE == CommandType::Heartbeat) {
      if (auto h = ReadHeartbeatWithHead(*head, r); !h) co_return Fail(h.error());
    }
    co_return Result<void>{};
  }

  netio::Task<Result<void>> HandleUniStream(std::shared_ptr<net::BufferedReader> reader) override {
    auto head = co_await ReadCommandHead(*reader);
    if (!head) co_return Fail(head.error());
    switch (head->TYPE) {
      case CommandType::Authenticate: {
        auto a = co_await ReadAuthenticateWithHead(*head, *reader);
        if (!a) co_return Fail(a.error());
        auto user = option_->Users.find(a->UUID);
        bool ok = false;
        if (user != option_->Users.end()) {
          auto token = GenToken(*live_.conn, a->UUID, user->second);
          if (!token) co_return Fail(token.error());
          ok = CRYPTO_memcmp(token->data(), a->TOKEN.data(), token->size()) == 0;
        }
        Decide(ok, types::kCloseAuthenticationFailed, "AuthenticationFailed",
               ok ? UuidText(a->UUID) : UuidText(std::array<std::byte, 16>{}));
        break;
      }
      case CommandType::Packet: {
        auto p = co_await ReadPacketWithHead(*head, *reader);
        if (!p) co_return Fail(p.error());
        co_await ParsePacket(std::move(*p), types::UdpRelayMode::Stream);
        break;
      }
      case CommandType::Dissociate: {
        auto d = co_await ReadDissociateWithHead(*head, *reader);
        if (!d) co_return Fail(d.error());
        std::lock_guard lock(mu_);
        if (auto it = udp_.find(d->ASSOC_ID); it != udp_.end()) {
          it->second->write_closed->store(true);
          udp_.erase(it);
        }
        break;
      }
      default:
        break;
    }
    co_return Result<void>{};
  }

  netio::Task<Result<void>> HandleStream(net::BufferedConnPtr conn) override {
    auto reader = conn->Reader();
    auto c = co_await ReadConnect(*reader);
    if (!c) co_return Fail(c.error());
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

 private:
  void Decide(bool ok, uint64_t code, const char* reason, std::string user) {
    auth_.Decide(ok, *live_.conn, code, reason, [&] {
      std::lock_guard lock(mu_);
      auth_user_ = std::move(user);
    });
  }

  netio::Task<bool> WaitAuth() { return auth_.Wait(); }

  std::string AuthUser() {
    std::lock_guard lock(mu_);
    return auth_user_;
  }

  netio::Task<void> ParsePacket(Packet p, types::UdpRelayMode mode) {
    if (!co_await WaitAuth()) co_return;
    std::shared_ptr<UdpInput> in;
    {
      std::lock_guard lock(mu_);
      auto& slot = udp_[p.ASSOC_ID];
      if (!slot) slot = std::make_shared<UdpInput>();
      in = slot;
    }
    if (in->write_closed->load()) co_return;
    const uint16_t assoc = p.ASSOC_ID;
    auto whole = in->defragger.Feed(std::move(p));
    if (!whole) co_return;
    auto pc = std::make_shared<QuicStreamPacketConn>(PacketConnOptions{
        .conn_id = assoc,
        .live = live_,
        .mode = mode,
        .max_udp_relay_packet_size = option_->MaxUdpRelayPacketSize,
        .write_closed = in->write_closed,
    });
    auto source = netio::Addr::FromFqdn("tuic", fmt::format("tuic-{}-{}", uuid_, assoc), 0);
    auto target = whole->ADDR.SocksAddr();
    auto packet = std::make_shared<types::ServerUdpPacket>(std::move(pc), std::move(whole->DATA), std::move(source),
                                                           live_.conn->LocalAddr());
    (void)option_->HandleUdpFn(std::move(target), std::move(packet), {types::WithInUser(AuthUser())});
  }

  const std::shared_ptr<const ServerOption> option_;
  const QuicLive live_;
  const std::string uuid_;
  types::AuthGate auth_;
  std::mutex mu_;
  std::string auth_user_;                                           // under mu_
  std::unordered_map<uint16_t, std::shared_ptr<UdpInput>> udp_;     // under mu_
};

}  // namespace

std::shared_ptr<types::ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, QuicLive live,
                                                       std::string uuid) {
  return std::make_shared<Handler>(std::move(option), std::move(live), std::move(uuid));
}

}  // namespace zelk::tuic::v5
