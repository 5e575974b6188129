/*
 * Keeps a server registered at the rendezvous until its agent is closed. One coroutine loops
 * through discovery, registration and heartbeats; a second follows the session's events and starts
 * an answering coroutine for each punch it accepts. They share one state object, used on a single
 * strand and so without locks, and one Live per registration, whose context ends both when the
 * session is lost. Ending the outer context ends the Live with it.
 */
#include "kernel/transport/hysteria2/realm_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include <fmt/ranges.h>

#include "kernel/common/log/log.h"

namespace zelk::hysteria2 {

namespace asio = boost::asio;

namespace {

constexpr auto kRetryMin = std::chrono::seconds(1);
constexpr auto kRetryMax = std::chrono::seconds(30);
constexpr auto kDeregisterTimeout = std::chrono::seconds(5);
constexpr auto kRequestTimeout = std::chrono::seconds(15);
// Punch events answered at once; the rendezvous' further events wait for none of them and are
// dropped, so that it cannot choose how much work we do.
constexpr int kMaxAnswering = 8;

// Ends early when ctx ends.
netio::Task<void> Sleep(Context ctx, Duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<asio::steady_timer>(ex, d);
  // The cancel is posted, so on the strand it runs only once the coroutine is suspended in the
  // wait below; a cancel before that wait would stop nothing. The timer is shared because the
  // posted handler may run after this coroutine has ended.
  const AfterFuncGuard stop(ctx.AfterFunc([t, ex] { asio::post(ex, [t] { t->cancel(); }); }));
  co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  stop();
}

// The service no longer knows the session (or the realm).
bool Refused(const Error& e) { return IsRefusal(e, 401) || IsRefusal(e, 404); }

}  // namespace

std::vector<std::string> AddressTexts(const std::vector<netio::Addr>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.String());
  return out;
}

netio::Task<std::vector<netio::Addr>> ResolveStunServers(Context ctx, const RealmOptions& o) {
  std::vector<netio::Addr> out;
  const auto& servers = o.stun_servers.empty() ? kDefaultStunServers : o.stun_servers;
  for (const auto& s : servers) {
    auto hp = netio::SplitHostPort(s);
    uint16_t port = 3478;
    std::string host = s;
    if (hp) {
      host = hp->first;
      auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
      // The whole text must be a number that fits 16 bits: "5000" passes, while "70000" overflows,
      // "34x" leaves a rest and an empty port has no digits, so those entries are skipped.
      if (ec != std::errc() || end != hp->second.data() + hp->second.size()) {
        log::Warnln("[Realm] bad STUN server {}", s);
        continue;
      }
    }
    if (auto ip = netio::ParseIP(host)) {
      out.push_back(CanonicalUDPAddr(netio::Addr::FromIP("udp", *ip, port)));
      continue;
    }
    if (!o.lookup) continue;
    auto ips = co_await o.lookup(ctx, host);
    if (!ips || ips->empty()) {
      log::Warnln("[Realm] cannot resolve STUN server {}: {}", s, ips ? Error("no address") : ips.error());
      continue;
    }
    out.push_back(CanonicalUDPAddr(netio::Addr::FromIP("udp", ips->front(), port)));
  }
  co_return out;
}

class RealmAgentState : public std::enable_shared_from_this<RealmAgentState> {
 public:
  RealmAgentState(RealmOptions o, std::shared_ptr<RealmControl> c, asio::any_io_executor s)
      : api(std::move(o)), control(std::move(c)), strand(std::move(s)) {
    std::tie(ctx, cancel) = WithCancel(Context::Background());
  }

  RealmAPI api;
  std::shared_ptr<RealmControl> control;
  asio::any_io_executor strand;
  Context ctx;
  CancelFunc cancel;
  // On the strand.
  bool stopped = false;
  int answering = 0;
  // Empty while nothing is registered; Stop reads it to see whether there is a session to
  // deregister.
  std::string session;
  // The last addresses a successful registration or heartbeat sent. Answer falls back on them when
  // its own discovery finds none.
  std::vector<std::string> addresses;

  // One registration: its context ends when the service no longer knows it.
  struct Live {
    std::string id;
    Context ctx;
    CancelFunc lost;
  };

  const std::string& Realm() const { return api.Options().realm_id; }

  netio::Task<std::vector<std::string>> Discover() {
    auto servers = co_await ResolveStunServers(ctx, api.Options());
    co_return AddressTexts(co_await control->Discover(ctx, std::move(servers)));
  }

  // Each failed round, in discovery or registration, waits longer: 1, 2, 4, 8, 16, then 30 s. A
  // successful registration sets the wait back to 1 s, and when that session ends the loop goes
  // straight to the next discovery.
  netio::Task<void> Run() {
    auto self = shared_from_this();
    Duration retry = kRetryMin;
    while (!stopped) {
      auto found = co_await Discover();
      // Stop can run during any co_await, so the flag is read again before the result is used.
      if (stopped) break;
      if (found.empty()) {
        log::Warnln("[Realm] realm {}: no STUN server answered", Realm());
      } else {
        auto [rctx, rcancel] = WithTimeout(ctx, kRequestTimeout);
        auto s = co_await api.Register(rctx, found);
        if (!s) {
          log::Warnln("[Realm] realm {}: {}", Realm(), s.error());
        } else if (stopped) {
          // Stop found no session to take back while this one was being made.
          Deregister(s->id);
        } else {
          session = s->id;
          addresses = found;
          auto live = std::make_shared<Live>();
          live->id = s->id;
          std::tie(live->ctx, live->lost) = WithCancel(ctx);
          log::Infoln("[Realm] registered realm {} at {}", Realm(), fmt::join(addresses, ","));
          retry = kRetryMin;
          // Runs beside KeepAlive, and either may find the session lost. If FollowEvents does, its
          // lost() ends KeepAlive's sleep; if KeepAlive returns first, the lost() below ends
          // FollowEvents.
          asio::co_spawn(strand, FollowEvents(self, live), asio::detached);
          co_await KeepAlive(live);
          live->lost();
          session.clear();
          continue;
        }
      }
      co_await Sleep(ctx, retry);
      retry = std::min<Duration>(retry * 2, kRetryMax);
    }
  }

  // Heartbeats until the session is lost or we stop.
  netio::Task<void> KeepAlive(std::shared_ptr<Live> live) {
    for (;;) {
      co_await Sleep(live->ctx, kHeartbeatInterval);
      if (live->ctx.Err()) break;
      auto found = co_await Discover();
      if (live->ctx.Err()) break;
      auto [hctx, hcancel] = WithTimeout(live->ctx, kRequestTimeout);
      auto r = co_await api.Heartbeat(hctx, live->id, found);
      if (!r) {
        log::Warnln("[Realm] realm {}: {}", Realm(), r.error());
        // A refused session is gone; anything else is tried again at the next beat.
        if (Refused(r.error())) break;
      } else if (!found.empty()) {
        addresses = found;
      }
    }
  }

  static netio::Task<void> FollowEvents(std::shared_ptr<RealmAgentState> self, std::shared_ptr<Live> live) {
    while (!live->ctx.Err()) {
      auto r = co_await self->api.Events(live->ctx, live->id, [self, live](StreamEvent e) {
        if (e.name != "punch") return;
        auto req = ParsePunchEvent(e.data);
        if (!req) {
          log::Warnln("[Realm] realm {}: {}", self->Realm(), req.error());
          return;
        }
        if (self->answering >= kMaxAnswering) {
          log::Debugln("[Realm] realm {}: a punch event dropped, {} being answered", self->Realm(), self->answering);
          return;
        }
        ++self->answering;
        // The count goes up before the spawn, so events delivered in one burst are held to the
        // limit too. It comes down in the completion handler, which runs even when Answer ends by
        // an exception.
        asio::co_spawn(self->strand, Answer(self, live, std::move(*req)),
                       [self](std::exception_ptr) { --self->answering; });
      });
      if (live->ctx.Err()) break;
      // The service ends the stream when it ended the session, and refuses a lost one.
      if (r || Refused(r.error())) {
        log::Infoln("[Realm] realm {}: the rendezvous ended the session", self->Realm());
        live->lost();
        break;
      }
      // Other failures leave the session standing, so only the event stream is opened again, after
      // a second.
      log::Debugln("[Realm] realm {}: {}", self->Realm(), r.error());
      co_await Sleep(live->ctx, kRetryMin);
    }
  }

  // Our addresses go to the rendezvous before the punching starts, since the client needs them to
  // punch from its side. If that request fails it is only logged, and the punch is tried all the
  // same.
  static netio::Task<void> Answer(std::shared_ptr<RealmAgentState> self, std::shared_ptr<Live> live, PunchRequest req) {
    auto found = co_await self->Discover();
    if (found.empty()) found = self->addresses;
    if (live->ctx.Err()) co_return;
    {
      auto [actx, acancel] = WithTimeout(live->ctx, kRequestTimeout);
      if (auto r = co_await self->api.AnswerConnect(actx, live->id, req.nonce, found); !r) {
        log::Warnln("[Realm] realm {}: {}", self->Realm(), r.error());
      }
    }
    std::vector<netio::Addr> peers;
    for (const auto& a : req.addresses) {
      // Bounds the hellos one event can cause. Texts that do not parse are skipped and take no
      // place in the limit.
      if (peers.size() == kMaxPunchAddresses) break;
      if (auto p = netio::ParseAddrPort("udp", a)) peers.push_back(*p);
    }
    auto reached = co_await self->control->Punch(live->ctx, req.nonce, req.key, std::move(peers), true);
    if (reached) {
      log::Debugln("[Realm] realm {}: punched to {}", self->Realm(), reached->String());
    } else {
      log::Debugln("[Realm] realm {}: no answer to the punch towards {}", self->Realm(), fmt::join(req.addresses, ","));
    }
  }

  // Runs on the strand. The flag makes a second call, such as the destructor's after Close, do
  // nothing.
  void Stop() {
    if (stopped) return;
    stopped = true;
    cancel();
    if (!session.empty()) Deregister(session);
  }

  // Uses a background context because ctx is already cancelled when this is called. The coroutine
  // takes its own copy of the API, so it can finish after the state is gone.
  void Deregister(std::string id) {
    asio::co_spawn(
        strand,
        [](RealmAPI api, std::string id) -> netio::Task<void> {
          auto [dctx, dcancel] = WithTimeout(Context::Background(), kDeregisterTimeout);
          if (auto r = co_await api.Deregister(dctx, id); !r) log::Debugln("[Realm] {}", r.error());
        }(api, std::move(id)),
        asio::detached);
  }
};

std::shared_ptr<RealmAgent> RealmAgent::Start(RealmOptions options, std::shared_ptr<RealmControl> control,
                                              asio::any_io_executor strand) {
  // The running coroutine holds the state, not the agent. Dropping the last agent pointer
  // therefore still runs the destructor, which stops the loop.
  auto st = std::make_shared<RealmAgentState>(std::move(options), std::move(control), strand);
  asio::co_spawn(
      strand, [st]() -> netio::Task<void> { co_await st->Run(); }, asio::detached);
  return std::make_shared<RealmAgent>(st);
}

void RealmAgent::Close() {
  // Posted because Stop uses fields that belong to the strand. The capture keeps the state alive
  // until Stop has run, even when the agent is being destroyed.
  asio::post(state_->strand, [st = state_] { st->Stop(); });
}

RealmAgent::~RealmAgent() { Close(); }

}  // namespace zelk::hysteria2
