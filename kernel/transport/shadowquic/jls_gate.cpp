/*
 * Sorts the datagrams arriving on a server's socket by client address. ReadFrom asks Admit about
 * each one, which returns true for those the caller should get and otherwise relays, holds or
 * drops them. Decide settles a held client, queueing its datagrams in released_ for the next reads
 * or passing them to ToSite, which opens one Relay per client and spawns Answers for the way back.
 * mu_ guards relays_ and is not held across a co_await; pending_ and released_ have no lock, so
 * only one ReadFrom may run at a time.
 */
#include "kernel/transport/shadowquic/jls_gate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "kernel/transport/jls/rate_limit.h"
#include "kernel/transport/shadowquic/initial_hello.h"

namespace zelk::shadowquic {

namespace asio = boost::asio;

// Shared by the relays_ map, Answers and each waiting ToSiteLater, so it lives on after leaving
// the map until the last of them finishes.
struct JLSGate::Relay {
  UpstreamSite up;
  std::atomic<TimePoint::rep> last{0};
  // With a rate limit: one limiter each way, and the end of the relay ends their waits.
  std::unique_ptr<jls::BitRateLimiter> to_site, to_client;
  Context ctx;
  CancelFunc cancel;
  std::atomic<int> waiting{0};  // client datagrams held back by the limit

  void Close() {
    cancel();
    (void)up.pc->Close();
  }
};

namespace {

// The site's answers back to the client until the relay has been idle for a while.
netio::Task<void> Answers(std::weak_ptr<JLSGate> gate, netio::PacketConnPtr inner, std::shared_ptr<JLSGate::Relay> r,
                          netio::Addr client) {
  std::vector<std::byte> buf(65536);
  // A failed read or a failed wait for the limit ends the relay; a failed write to the client does
  // not.
  for (;;) {
    (void)r->up.pc->SetReadDeadline(Clock::now() + JLSGate::kRelayIdle);
    auto got = co_await r->up.pc->ReadFrom(buf);
    if (!got) break;
    r->last.store(Clock::now().time_since_epoch().count());
    if (r->to_client && !co_await r->to_client->WaitN(r->ctx, got->n)) break;
    (void)co_await inner->WriteTo(std::span(buf).first(got->n), client);
  }
  r->Close();
  // The gate is held weakly, so a running relay does not keep it alive; once it is gone there is
  // no map entry left to remove.
  if (auto g = gate.lock()) g->Forget(client.String(), r);
}

// One client datagram to the site once the limit lets it go.
netio::Task<void> ToSiteLater(std::shared_ptr<JLSGate::Relay> r, std::vector<std::byte> datagram) {
  // The coroutine owns its copy because the caller's read buffer is reused meanwhile. The count
  // drops whether or not the datagram was sent, or the client's places would run out.
  if (co_await r->to_site->WaitN(r->ctx, datagram.size())) (void)co_await r->up.pc->WriteTo(datagram, r->up.to);
  --r->waiting;
}

}  // namespace

JLSGate::JLSGate(netio::PacketConnPtr inner, std::vector<jls::User> users, OpenUpstream open, uint64_t rate_bps)
    : inner_(std::move(inner)), users_(std::move(users)), open_(std::move(open)), rate_bps_(rate_bps) {}

JLSGate::~JLSGate() { (void)Close(); }

size_t JLSGate::Relayed() {
  std::lock_guard lock(mu_);
  return relays_.size();
}

void JLSGate::Forget(const std::string& key, const std::shared_ptr<Relay>& r) {
  std::lock_guard lock(mu_);
  // The same address may have a new relay by now, which the end of the old one must not remove.
  if (auto it = relays_.find(key); it != relays_.end() && it->second == r) relays_.erase(it);
}

Result<void> JLSGate::Close() {
  std::map<std::string, std::shared_ptr<Relay>> all;
  {
    // Relays are closed outside the lock. An Answers that ends afterwards finds no entry in
    // Forget, and a second Close finds an empty map.
    std::lock_guard lock(mu_);
    all.swap(relays_);
  }
  for (auto& [k, r] : all) r->Close();
  return inner_->Close();
}

// The hello collects CRYPTO data while `held` keeps the datagrams as they came, since whoever gets
// them in the end needs them unchanged and in order.
struct JLSGate::Pending {
  netio::Addr from;
  InitialHello hello;
  std::vector<std::vector<std::byte>> held;
  TimePoint since;
};

netio::Task<void> JLSGate::ToSite(std::span<const std::byte> datagram, const netio::Addr& from) {
  const std::string key = from.String();
  std::shared_ptr<Relay> relay;
  {
    std::lock_guard lock(mu_);
    if (auto it = relays_.find(key); it != relays_.end()) relay = it->second;
  }
  if (!relay) {
    {
      std::lock_guard lock(mu_);
      if (relays_.size() >= kMaxRelays) co_return;
    }
    auto strand = co_await asio::this_coro::executor;
    auto up = open_ ? open_(strand) : Result<UpstreamSite>(Fail(Error("shadowquic: no jls upstream")));
    if (!up) co_return;  // dropped: the prober sees silence rather than our server
    relay = std::make_shared<Relay>();
    relay->up = std::move(*up);
    if (rate_bps_ > 0) {
      relay->to_site = std::make_unique<jls::BitRateLimiter>(rate_bps_);
      relay->to_client = std::make_unique<jls::BitRateLimiter>(rate_bps_);
      std::tie(relay->ctx, relay->cancel) = WithCancel(Context::Background());
    }
    {
      // Registered before Answers is spawned, so that its Forget finds the entry however early it
      // ends.
      std::lock_guard lock(mu_);
      relays_[key] = relay;
    }
    asio::co_spawn(strand, Answers(std::static_pointer_cast<JLSGate>(shared_from_this()), inner_, relay, from),
                   asio::detached);
  }
  relay->last.store(Clock::now().time_since_epoch().count());
  if (!relay->to_site) {
    (void)co_await relay->up.pc->WriteTo(datagram, relay->up.to);
    co_return;
  }
  // The wait must not hold up the socket's other clients: the datagram waits on its own.
  if (relay->waiting.fetch_add(1) >= kMaxWaiting) {
    // fetch_add gave the count before this datagram: at 63 it becomes the 64th and waits, at 64 it
    // is dropped and its own increment undone.
    --relay->waiting;
    co_return;
  }
  asio::co_spawn(co_await asio::this_coro::executor,
                 ToSiteLater(relay, std::vector<std::byte>(datagram.begin(), datagram.end())), asio::detached);
}

netio::Task<void> JLSGate::Decide(const netio::Addr& from, std::shared_ptr<Pending> pending, bool proven) {
  // The caller's shared_ptr keeps the state and its datagrams alive past this erase.
  pending_.erase(from.String());
  for (auto& d : pending->held) {
    if (proven) {
      released_.emplace_back(std::move(d), from);
    } else {
      co_await ToSite(d, from);
    }
  }
}

netio::Task<bool> JLSGate::Admit(std::span<const std::byte> datagram, const netio::Addr& from) {
  const std::string key = from.String();
  bool relayed = false;
  {
    std::lock_guard lock(mu_);
    relayed = relays_.count(key) > 0;
  }
  // A client with a relay stays with the site until that relay ends, whatever its later datagrams
  // carry.
  if (relayed) {
    co_await ToSite(datagram, from);
    co_return false;
  }
  const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()};
  const auto now = Clock::now();
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    auto fresh = std::make_shared<Pending>();
    const auto step = fresh->hello.Add(bytes);
    // Only a first Initial decides; anything else belongs to a connection the server knows of
    // (or to none, which the server answers as it would).
    if (step == InitialHello::Step::kNone) co_return true;
    if (step == InitialHello::Step::kWhole) {
      // Nothing is remembered of a client proven at once: its later datagrams are judged afresh,
      // and pass as kNone or by proving the user again.
      if (jls::ProvingUser(users_, fresh->hello.Hello())) co_return true;
      co_await ToSite(datagram, from);
      co_return false;
    }
    // Hellos given up on make room; with no room the client's hello counts as unproven.
    for (auto p = pending_.begin(); p != pending_.end();) {
      auto next = std::next(p);
      if (now - p->second->since > kHelloTime) {
        // Decide erases this entry and is given a reference to the address inside it, so a copy of
        // the pointer must hold it. The next iterator, taken beforehand, survives the erase.
        auto stale = p->second;
        co_await Decide(stale->from, stale, false);
      }
      p = next;
    }
    if (pending_.size() >= kMaxPending) {
      co_await ToSite(datagram, from);
      co_return false;
    }
    fresh->from = from;
    fresh->since = now;
    fresh->held.emplace_back(datagram.begin(), datagram.end());
    pending_[key] = std::move(fresh);
    co_return false;
  }
  auto pending = it->second;
  // Held before the hello is judged, so the datagram that completes it goes out with the others,
  // last in order. If the eighth still leaves the hello unfinished, all eight go to the site.
  pending->held.emplace_back(datagram.begin(), datagram.end());
  const auto step = pending->hello.Add(bytes);
  if (step == InitialHello::Step::kWhole) {
    co_await Decide(from, pending, jls::ProvingUser(users_, pending->hello.Hello()).has_value());
  } else if (pending->held.size() >= kMaxHeld || now - pending->since > kHelloTime) {
    co_await Decide(from, pending, false);
  }
  co_return false;
}

netio::Task<Result<netio::PacketConn::ReadResult>> JLSGate::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    // Released datagrams go before the socket is read again, so a proven client's first packets
    // reach the server ahead of its later ones.
    if (!released_.empty()) {
      auto [d, from] = std::move(released_.front());
      released_.pop_front();
      const size_t n = std::min(p.size(), d.size());
      std::copy_n(d.begin(), n, p.begin());
      co_return ReadResult{n, std::move(from)};
    }
    auto got = co_await inner_->ReadFrom(p);
    if (!got) co_return got;
    // Admit sees a view into the caller's buffer, which the next pass overwrites, so whatever is
    // kept longer is copied. When it completes a held hello it returns false, and the next pass
    // delivers the released datagrams.
    if (co_await Admit(p.first(got->n), got->from)) co_return got;
  }
}

}  // namespace zelk::shadowquic
