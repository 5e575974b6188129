/*
 * Spreads streams over a fixed number of slots, each holding a multiplexed session on its own
 * socket. OpenStream takes the next slot, dials when its session is absent, closed or too old, and
 * opens a stream on it. CreateConn stacks the layers: KCP at the bottom, compression unless
 * disabled, and smux on top. With AutoExpire set, new sessions are also listed for the scavenger
 * task, which closes them when their age and TTL have passed. conn_mu_ is held through a whole
 * OpenStream, dial included, while the two plain mutexes cover short steps without suspension.
 */
#include "kernel/transport/kcptun/client.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/transport/kcp/session.h"
#include "kernel/transport/kcptun/comp_stream.h"
#include "kernel/transport/kcptun/tuning.h"

namespace zelk::kcptun {
namespace {

constexpr auto kScavengePeriod = std::chrono::seconds(5);

uint32_t RandomConv() {
  uint64_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
  return uint32_t(r >> 32);
}

}  // namespace

Client::Client(Config config) : config_(std::move(config)) {
  config_.FillDefaults();
  block_ = config_.NewBlock();
  // The scavenger runs on this context and not on a caller's, so it outlives the OpenStream call
  // that started it.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

Client::~Client() { cancel_(); }

std::shared_ptr<Client> NewClient(const Config& config) { return std::make_shared<Client>(config); }

// rr_ advances only after a session is in place, so a failed dial leaves the turn where it was and
// the next call tries the same slot. With three slots, turns 0, 1, 2, 3 use slots 0, 1, 2, 0.
netio::Task<Result<netio::ConnPtr>> Client::OpenStream(Context ctx, DialFn dial) {
  auto self = shared_from_this();
  if (!co_await conn_mu_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard guard(&conn_mu_);
  bool start_scavenger = false;
  size_t idx = 0;
  timedSession slot;
  {
    std::lock_guard lock(pool_mu_);
    if (!initialized_) {
      initialized_ = true;
      // The lower bound of 1 keeps the modulo below from dividing by zero; the upper one keeps the
      // count within uint16_t.
      numconn_ = uint16_t(std::clamp(config_.Conn, 1, 65535));
      muxes_.assign(numconn_, {});
      rr_ = 0;
      start_scavenger = config_.AutoExpire > 0;
    }
    idx = rr_ % numconn_;
    slot = muxes_[idx];
  }
  if (start_scavenger) {
    std::weak_ptr<Client> weak = self;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, Scavenger(weak, ctx_), boost::asio::detached);
  }
  bool renew = !slot.session || slot.session->IsClosed() || (config_.AutoExpire > 0 && Clock::now() > slot.expiryDate);
  if (renew) {
    auto made = co_await CreateConn(ctx, dial);
    if (!made) {
      // An expired session dropped from its slot here is still in scavenge_, where it was listed
      // when made, so its streams run on until the scavenger closes it.
      std::lock_guard lock(pool_mu_);
      muxes_[idx] = {};
      co_return Fail(std::move(made.error()));
    }
    slot = std::move(*made);
    slot.expiryDate = Clock::now() + std::chrono::seconds(config_.AutoExpire);
    if (config_.AutoExpire > 0) {
      std::lock_guard lock(scavenge_mu_);
      // The listed copy expires later than the slot's: with AutoExpire 60 and ScavengeTTL 600 the
      // slot is renewed at its first turn after 60 s, and the old session is closed at the first
      // sweep after 660 s.
      auto scavenged = slot;
      scavenged.expiryDate += std::chrono::seconds(config_.ScavengeTTL);
      scavenge_.push_back(std::move(scavenged));
    }
  }
  {
    std::lock_guard lock(pool_mu_);
    muxes_[idx] = slot;
    ++rr_;
  }
  co_return slot.session->Open();
}

netio::Task<Result<Client::timedSession>> Client::CreateConn(Context ctx, DialFn& dial) {
  kcp::PacketFormat format{.data_shards = config_.DataShard, .parity_shards = config_.ParityShard, .cipher = block_};
  // Checked before the dial, so a bad shard setting opens no socket.
  if (auto r = kcp::CheckFormat(format); !r) co_return Fail(std::move(r.error()));
  auto d = co_await dial(ctx);
  if (!d) co_return Fail(std::move(d.error()));
  auto executor = co_await boost::asio::this_coro::executor;
  auto session = kcp::DialWithConn(executor, std::move(d->first), std::move(d->second), RandomConv(), format);
  TuneSession(*session, config_);
  (void)session->SetDSCP(config_.DSCP);
  (void)session->SetReadBuffer(config_.SockBuf);
  (void)session->SetWriteBuffer(config_.SockBuf);
  auto smux = config_.Smux();
  if (auto r = mux::VerifySmuxSettings(smux); !r) {
    // The session would serve nothing: end it with its socket.
    (void)session->Close();
    co_return Fail(std::move(r.error()));
  }
  timedSession out;
  out.local = session->LocalAddr();
  netio::ConnPtr stream = session;
  if (!config_.NoComp) stream = NewCompStream(std::move(stream));
  out.session = mux::StartSmuxSession(std::move(stream), mux::Role::kClient, executor, smux);
  co_return out;
}

// Holds the client weakly, so a client dropped without Close still goes away.
netio::Task<void> Client::Scavenger(std::weak_ptr<Client> client, Context ctx) {
  for (;;) {
    // A fresh waker per round, woken with 0 by the timer or 1 by cancellation. Both sources are
    // stopped after the wait, so neither stays registered for the next round.
    auto w = notify::Waker::Make();
    auto stop = ctx.AfterFunc([w] { w->Wake(1); });
    auto timer = AfterFunc(kScavengePeriod, [w] { w->Wake(0); });
    int index = co_await w->Wait();
    timer.Stop();
    stop();
    if (index != 0) co_return;
    // Locked only after the wait and released at the end of the round, so the sleeping task does
    // not keep the client alive.
    auto c = client.lock();
    if (!c) co_return;
    c->Scavenge();
  }
}

// Expired sessions are collected under the lock and closed after it, so Close runs without
// scavenge_mu_. Sessions that have already closed are just dropped from the list.
void Client::Scavenge() {
  auto now = Clock::now();
  std::vector<timedSession> expired;
  {
    std::lock_guard lock(scavenge_mu_);
    std::erase_if(scavenge_, [&](const timedSession& t) {
      if (t.session->IsClosed()) {
        log::Debugln("scavenger: session normally closed: {}", t.local.String());
        return true;
      }
      if (now > t.expiryDate) {
        expired.push_back(t);
        return true;
      }
      return false;
    });
  }
  for (auto& t : expired) {
    t.session->Close();
    log::Debugln("scavenger: session closed due to ttl: {}", t.local.String());
  }
}

Result<void> Client::Close() {
  cancel_();
  std::vector<timedSession> sessions;
  {
    std::lock_guard lock(scavenge_mu_);
    sessions.swap(scavenge_);
  }
  {
    // The slots let go of their sessions too, so nothing here outlives the sockets' executor
    // beyond the sessions' own tasks; a later stream finds them empty and dials.
    std::lock_guard lock(pool_mu_);
    // With AutoExpire a current session is in scavenge_ as well as in its slot, so it can appear
    // twice in this list. Slots without a session add a null entry, which the loop below skips.
    for (auto& slot : muxes_) sessions.push_back(std::exchange(slot, {}));
  }
  for (auto& t : sessions)
    if (t.session) t.session->Close();
  return {};
}

}  // namespace zelk::kcptun
