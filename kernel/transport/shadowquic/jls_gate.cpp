#include "kernel/transport/shadowquic/jls_gate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "kernel/transport/shadowquic/initial_hello.h"

namespace zelk::shadowquic {

namespace asio = boost::asio;

struct JLSGate::Relay {
  UpstreamSite up;
  std::atomic<TimePoint::rep> last{0};
};

namespace {

// The site's answers back to the client until the relay has been idle for a while.
netio::Task<void> Answers(std::weak_ptr<JLSGate> gate, netio::PacketConnPtr inner, std::shared_ptr<JLSGate::Relay> r,
                          netio::Addr client) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    (void)r->up.pc->SetReadDeadline(Clock::now() + JLSGate::kRelayIdle);
    auto got = co_await r->up.pc->ReadFrom(buf);
    if (!got) break;
    r->last.store(Clock::now().time_since_epoch().count());
    (void)co_await inner->WriteTo(std::span(buf).first(got->n), client);
  }
  (void)r->up.pc->Close();
  if (auto g = gate.lock()) g->Forget(client.String(), r);
}

}  // namespace

JLSGate::JLSGate(netio::PacketConnPtr inner, std::vector<jls::User> users, OpenUpstream open)
    : inner_(std::move(inner)), users_(std::move(users)), open_(std::move(open)) {}

JLSGate::~JLSGate() { (void)Close(); }

size_t JLSGate::Relayed() {
  std::lock_guard lock(mu_);
  return relays_.size();
}

void JLSGate::Forget(const std::string& key, const std::shared_ptr<Relay>& r) {
  std::lock_guard lock(mu_);
  if (auto it = relays_.find(key); it != relays_.end() && it->second == r) relays_.erase(it);
}

Result<void> JLSGate::Close() {
  std::map<std::string, std::shared_ptr<Relay>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(relays_);
  }
  for (auto& [k, r] : all) (void)r->up.pc->Close();
  return inner_->Close();
}

netio::Task<bool> JLSGate::Admit(std::span<const std::byte> datagram, const netio::Addr& from) {
  const std::string key = from.String();
  std::shared_ptr<Relay> relay;
  {
    std::lock_guard lock(mu_);
    if (auto it = relays_.find(key); it != relays_.end()) relay = it->second;
  }
  if (!relay) {
    auto hello = ClientHelloOfDatagram({reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()});
    // Only a first Initial decides; anything else belongs to a connection the server knows of
    // (or to none, which the server answers as it would).
    if (!hello || jls::ProvingUser(users_, *hello)) co_return true;
    {
      std::lock_guard lock(mu_);
      if (relays_.size() >= kMaxRelays) co_return false;
    }
    auto strand = co_await asio::this_coro::executor;
    auto up = open_ ? open_(strand) : Result<UpstreamSite>(Fail(Error("shadowquic: no jls upstream")));
    if (!up) co_return false;  // dropped: the prober sees silence rather than our server
    relay = std::make_shared<Relay>();
    relay->up = std::move(*up);
    {
      std::lock_guard lock(mu_);
      relays_[key] = relay;
    }
    asio::co_spawn(strand,
                   Answers(std::static_pointer_cast<JLSGate>(shared_from_this()), inner_, relay, from), asio::detached);
  }
  relay->last.store(Clock::now().time_since_epoch().count());
  (void)co_await relay->up.pc->WriteTo(datagram, relay->up.to);
  co_return false;
}

netio::Task<Result<netio::PacketConn::ReadResult>> JLSGate::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    auto got = co_await inner_->ReadFrom(p);
    if (!got) co_return got;
    if (co_await Admit(p.first(got->n), got->from)) co_return got;
  }
}

}  // namespace zelk::shadowquic
