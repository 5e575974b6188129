#include "kernel/transport/tuic/v4/server_handler.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <openssl/crypto.h>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/transport/tuic/types/auth_gate.h"
#include "kernel/transport/tuic/types/server_udp_packet.h"
#include "kernel/transport/tuic/v4/packet_conn.h"

namespace zelk::tuic::v4 {
namespace {

using types::QuicLive;

// The relay's side of a Connect stream: its writes wait until the server's Response is on the
// stream. With fast open the client's first bytes come with the request, so a quick target
// could otherwise answer before the Response and the client would read its bytes as one.
class ResponseFirstConn final : public net::WrappedConn {
 public:
  explicit ResponseFirstConn(netio::ConnPtr conn) : WrappedConn(std::move(conn)) {}

  // The Response is written (or the stream closed): writes go ahead.
  void Release() { responded_->Close(); }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (!responded_->Closed() && !co_await responded_->Wait()) co_return Fail(ErrCanceled());
    co_return co_await conn_->Write(p);
  }

 private:
  std::shared_ptr<notify::Signal> responded_ = notify::Signal::Make();
};

class Handler final : public types::ServerHandler {
 public:
  Handler(std::shared_ptr<const ServerOption> option, QuicLive live, std::string uuid)
      : option_(std::move(option)), live_(std::move(live)), uuid_(std::move(uuid)) {}

  bool AuthOk() const override { return auth_.Ok(); }
  void HandleTimeout() override {
    auth_.Decide(false, *live_.conn, types::kCloseAuthenticationTimeout, "AuthenticationTimeout", [] {});
  }

  // Only packets come by datagram here; anything else is refused.
  netio::Task<Result<void>> HandleMessage(std::vector<uint8_t> datagram) override {
    ByteReader r(std::as_bytes(std::span(datagram)));
    auto p = v4::ReadPacket(r);
    if (!p) co_return Fail(p.error());
    co_await ParsePacket(std::move(*p), types::UdpRelayMode::Datagram);
    co_return Result<void>{};
  }

  netio::Task<Result<void>> HandleUniStream(std::shared_ptr<net::BufferedReader> reader) override {
    auto head = co_await ReadCommandHead(*reader);
    if (!head) co_return Fail(head.error());
    switch (head->TYPE) {
      case CommandType::Authenticate: {
        auto a = co_await ReadAuthenticateWithHead(*head, *reader);
        if (!a) co_return Fail(a.error());
        bool ok = false;
        for (const auto& t : option_->Tokens) {
          if (CRYPTO_memcmp(t.data(), a->TKN.data(), t.size()) == 0) {
            ok = true;
            break;
          }
        }
        auth_.Decide(ok, *live_.conn, types::kCloseAuthenticationFailed, "AuthenticationFailed", [] {});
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
          it->second->store(true);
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
    auto c = co_await ReadConnect(*conn->Reader());
    if (!c) co_return Fail(c.error());
    if (!co_await auth_.Wait()) {
      (void)conn->Close();
      co_return Result<void>{};
    }
    auto relay = std::make_shared<ResponseFirstConn>(conn);
    auto handed = option_->HandleTcpFn(relay, c->ADDR.SocksAddr(), {});
    std::vector<std::byte> bytes;
    Response{handed ? Response::Succeeded : Response::Failed}.WriteTo(bytes);
    auto w = co_await conn->Write(bytes);
    if (!handed || !w) (void)conn->Close();
    relay->Release();
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }

 private:
  netio::Task<void> ParsePacket(Packet p, types::UdpRelayMode mode) {
    if (!co_await auth_.Wait()) co_return;
    std::shared_ptr<std::atomic<bool>> flag;
    {
      std::lock_guard lock(mu_);
      auto& slot = udp_[p.ASSOC_ID];
      if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
      flag = slot;
    }
    if (flag->load()) co_return;
    const uint32_t assoc = p.ASSOC_ID;
    auto pc = std::make_shared<QuicStreamPacketConn>(PacketConnOptions{
        .conn_id = assoc,
        .live = live_,
        .mode = mode,
        .max_udp_relay_packet_size = option_->MaxUdpRelayPacketSize,
        .write_closed = flag,
    });
    auto source = netio::Addr::FromFqdn("tuic", fmt::format("tuic-{}-{}", uuid_, assoc), 0);
    auto target = p.ADDR.SocksAddr();
    auto packet = std::make_shared<types::ServerUdpPacket>(std::move(pc), std::move(p.DATA), std::move(source),
                                                           live_.conn->LocalAddr());
    (void)option_->HandleUdpFn(std::move(target), std::move(packet), {});
  }

  const std::shared_ptr<const ServerOption> option_;
  const QuicLive live_;
  const std::string uuid_;
  types::AuthGate auth_;
  std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<std::atomic<bool>>> udp_;  // under mu_
};

}  // namespace

std::shared_ptr<types::ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, QuicLive live,
                                                       std::string uuid) {
  return std::make_shared<Handler>(std::move(option), std::move(live), std::move(uuid));
}

}  // namespace zelk::tuic::v4
