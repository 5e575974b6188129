/*
 * Lets STUN queries and hole punching share one socket with QUIC. A waiting method enters its
 * transaction ID or nonce in a map, sends, and sleeps in Pause; whoever reads the socket passes
 * datagrams to Offer, which records the outcome in that entry. The waiter sees it when it next
 * looks, and removes its entry on the way out. The maps have no lock, so reader and waiters must
 * run on one strand.
 */
#include "kernel/transport/hysteria2/realm_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "kernel/api/metadata.h"
#include "kernel/transport/hysteria2/wrapped_packet_conn.h"

namespace zelk::hysteria2 {

namespace asio = boost::asio;

namespace {

// A server's wait wakes this often to see what its QUIC reader handed over.
constexpr auto kTick = std::chrono::milliseconds(20);

std::span<const uint8_t> AsU8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

bool MaybeOurs(std::span<const uint8_t> d) { return stun::LooksLikeStun(d) || punch::LooksLikePunch(d); }

class RealmPacketConn final : public WrappedPacketConn {
 public:
  RealmPacketConn(netio::PacketConnPtr inner, std::shared_ptr<RealmControl> control)
      : WrappedPacketConn(std::move(inner)), control_(std::move(control)) {}

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    for (;;) {
      auto r = co_await inner_->ReadFrom(p);
      if (!r) co_return r;
      auto d = AsU8(p.first(r->n));
      // A datagram that only resembles ours is refused by Offer and goes to the caller like any
      // other.
      if (MaybeOurs(d) && control_->Offer(d, r->from)) continue;
      co_return r;
    }
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    return inner_->WriteTo(p, to);
  }

 private:
  std::shared_ptr<RealmControl> control_;
};

}  // namespace

netio::Addr CanonicalUDPAddr(const netio::Addr& a) {
  netio::Addr out = a;
  out.network = "udp";
  if (out.ip) out.ip = api::Unmap(*out.ip);
  return out;
}

bool RealmControl::Offer(std::span<const uint8_t> d, const netio::Addr& from) {
  if (stun::LooksLikeStun(d)) {
    auto r = stun::ParseBindingResponse(d);
    if (!r) return false;
    auto it = queries_.find(r->id);
    if (it == queries_.end()) return false;
    it->second.mapped = CanonicalUDPAddr(r->mapped);
    ++offered_;
    return true;
  }
  auto nonce = punch::NonceOf(d);
  if (!nonce) return false;
  auto it = attempts_.find(*nonce);
  if (it == attempts_.end()) return false;
  // The nonce only finds the attempt; the packet counts once it verifies against that attempt's
  // key. Until then nothing is recorded.
  auto kind = punch::Verify(d, *nonce, it->second.key);
  if (!kind) return false;
  Attempt& a = it->second;
  const netio::Addr src = CanonicalUDPAddr(from);
  // The first source stays the result, even if later packets of the attempt come from another
  // address.
  if (!a.heard) a.heard = src;
  if (*kind == punch::Kind::kHello && a.answer_to.size() < 16) a.answer_to.push_back(src);
  ++offered_;
  return true;
}

netio::Task<void> RealmControl::Send(std::span<const uint8_t> bytes, const netio::Addr& to) {
  // A path that refuses a datagram is one of the paths that do not work.
  (void)co_await socket_->WriteTo(std::as_bytes(bytes), to);
}

// When another reader owns the socket, this sleeps for one tick at most and lets the caller look
// again: with 200 ms to go it wakes after 20, with 5 ms to go after 5. With self_read it reads the
// socket itself until a datagram of ours has been counted or the time is up.
netio::Task<bool> RealmControl::Pause(TimePoint until) {
  const uint64_t seen = offered_;
  if (!self_read_) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::min(until, Clock::now() + kTick));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }
  std::vector<std::byte> buf(2048);
  while (offered_ == seen && Clock::now() < until) {
    (void)socket_->SetReadDeadline(until);
    auto r = co_await socket_->ReadFrom(buf);
    // Reaching the deadline is the normal end of a wait; another error means the socket failed.
    // The deadline is cleared on each way out, or it would cut short the reads of whoever uses the
    // socket next.
    if (!r) {
      (void)socket_->SetReadDeadline(netio::kNoDeadline);
      co_return r.error().Is(ErrorKind::kTimeout);
    }
    auto d = AsU8(std::span(buf).first(r->n));
    if (MaybeOurs(d)) (void)Offer(d, r->from);  // anything else is not for us yet
  }
  (void)socket_->SetReadDeadline(netio::kNoDeadline);
  co_return true;
}

netio::Task<std::vector<netio::Addr>> RealmControl::Discover(Context ctx, std::vector<netio::Addr> servers,
                                                             std::chrono::milliseconds timeout) {
  struct Pending {
    stun::TransactionID id;
    netio::Addr server;
  };
  std::vector<Pending> pending;
  for (auto& s : servers) {
    Pending p{stun::NewTransactionID(), CanonicalUDPAddr(s)};
    // Entered before the request goes out, since Offer takes only answers to known IDs.
    queries_[p.id] = {};
    pending.push_back(std::move(p));
  }
  const TimePoint end = Clock::now() + timeout;
  // Already due, so the first pass sends at once. With the default 5 s and a resend after 500 ms,
  // a silent server gets at most ten requests.
  TimePoint resend = Clock::now();
  auto answered = [&] {
    return std::all_of(pending.begin(), pending.end(),
                       [&](const Pending& p) { return queries_[p.id].mapped.has_value(); });
  };
  while (!pending.empty() && !answered() && Clock::now() < end && !ctx.Err()) {
    if (Clock::now() >= resend) {
      for (const auto& p : pending) {
        if (!queries_[p.id].mapped) co_await Send(stun::EncodeBindingRequest(p.id), p.server);
      }
      resend = Clock::now() + kStunResend;
    }
    if (!co_await Pause(std::min(end, resend))) break;
  }
  std::vector<netio::Addr> out;
  for (const auto& p : pending) {
    // Extracting also forgets unanswered queries, so a late reply is no longer taken. Two servers
    // that saw the same mapping give one address, and the result keeps the order of the servers.
    auto node = queries_.extract(p.id);
    if (node && node.mapped().mapped && std::find(out.begin(), out.end(), *node.mapped().mapped) == out.end()) {
      out.push_back(*node.mapped().mapped);
    }
  }
  co_return out;
}

netio::Task<std::optional<netio::Addr>> RealmControl::Punch(Context ctx, punch::Nonce nonce, punch::Key key,
                                                            std::vector<netio::Addr> peers, bool linger,
                                                            std::chrono::milliseconds timeout) {
  if (attempts_.contains(nonce)) co_return std::nullopt;  // the rendezvous never repeats one
  attempts_[nonce] = Attempt{key, {}, {}};
  const auto hello = punch::Encode(punch::Kind::kHello, nonce, key);
  const auto answer = punch::Encode(punch::Kind::kAnswer, nonce, key);
  const TimePoint end = Clock::now() + timeout;
  TimePoint next_hello = Clock::now();
  std::optional<netio::Addr> result;
  while (Clock::now() < end && !ctx.Err()) {
    Attempt& a = attempts_[nonce];
    // Taken out of the attempt before the first send: while Send is suspended, the reader may
    // offer another hello and append to the list being walked.
    auto answer_to = std::move(a.answer_to);
    a.answer_to.clear();
    for (const auto& to : answer_to) co_await Send(answer, to);
    if (a.heard && !result) {
      result = attempts_[nonce].heard;
      // The first packet may have been the peer's hello, which was just answered; one more
      // tells a peer that missed it.
      if (answer_to.empty()) co_await Send(answer, *result);
    }
    if (result && !linger) break;
    if (!result && Clock::now() >= next_hello) {
      for (const auto& p : peers) co_await Send(hello, CanonicalUDPAddr(p));
      next_hello = Clock::now() + kPunchInterval;
    }
    // Once the peer is known no more hellos are sent, and a lingering attempt waits towards the
    // timeout, still answering the peer's. Before that, the wait ends in time for the next round
    // of hellos.
    if (!co_await Pause(result ? end : std::min(end, next_hello))) break;
  }
  attempts_.erase(nonce);
  co_return result;
}

netio::PacketConnPtr NewRealmPacketConn(netio::PacketConnPtr inner, std::shared_ptr<RealmControl> control) {
  return std::make_shared<RealmPacketConn>(std::move(inner), std::move(control));
}

}  // namespace zelk::hysteria2
