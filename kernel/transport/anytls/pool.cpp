/*
 * Hands out streams on pooled sessions and takes each session back when its stream ends. A session
 * is taken out of the idle map while a stream uses it and stays in the map of all sessions until
 * its die hook removes it. The hooks lock the pool's mutexes, so sessions are closed with none of
 * these held. Timers and hooks refer to the pool weakly and do nothing once it is gone.
 */
#include "kernel/transport/anytls/pool.h"

#include <boost/asio/this_coro.hpp>

namespace zelk::anytls {
namespace {

constexpr Duration kDefaultIdle = std::chrono::seconds(30);
constexpr Duration kShortestIdle = std::chrono::seconds(5);

// Complementing turns the map's ascending order round: seq 2 sorts before seq 1, so begin() is the
// session created last, whichever became idle last.
uint64_t IdleKey(uint64_t seq) { return ~seq; }

}  // namespace

SessionPool::SessionPool(DialOutFunc dialOut, PaddingRefPtr padding, PoolOptions options)
    : dial_out_(std::move(dialOut)), padding_(std::move(padding)), options_(std::move(options)) {
  if (options_.IdleSessionTimeout <= kShortestIdle) options_.IdleSessionTimeout = kDefaultIdle;
  if (options_.IdleSessionCheckInterval <= kShortestIdle) options_.IdleSessionCheckInterval = kDefaultIdle;
}

std::shared_ptr<SessionPool> SessionPool::New(DialOutFunc dialOut, PaddingRefPtr padding, PoolOptions options) {
  std::shared_ptr<SessionPool> p(new SessionPool(std::move(dialOut), std::move(padding), std::move(options)));
  // Arming needs weak_from_this, which works only once a shared_ptr owns the pool, so it cannot be
  // done in the constructor.
  if (!p->options_.DisableReuse) p->ArmCleanup();
  return p;
}

SessionPool::~SessionPool() {
  std::lock_guard l(timer_mu_);
  cleanup_.Stop();
}

void SessionPool::ArmCleanup() {
  std::weak_ptr<SessionPool> weak = weak_from_this();
  std::lock_guard l(timer_mu_);
  // The timer fires once, so each run arms the next one after its cleanup; a closed pool ends the
  // chain.
  cleanup_ = AfterFunc(options_.IdleSessionCheckInterval, [weak] {
    auto p = weak.lock();
    if (!p || p->closed_.load()) return;
    p->IdleCleanupExpTime(Clock::now() - p->options_.IdleSessionTimeout);
    p->ArmCleanup();
  });
}

size_t SessionPool::IdleCount() const {
  std::lock_guard l(idle_mu_);
  return idle_.size();
}

SessionPtr SessionPool::GetIdleSession() {
  std::lock_guard l(idle_mu_);
  if (idle_.empty()) return nullptr;
  auto s = std::move(idle_.begin()->second);
  // Taking the session out of the map keeps a second caller from getting it while this stream is
  // open.
  idle_.erase(idle_.begin());
  return s;
}

netio::Task<Result<SessionPtr>> SessionPool::CreateSession(Context ctx) {
  auto conn = co_await dial_out_(ctx);
  if (!conn) co_return Fail(conn.error());
  auto session = Session::NewClient(std::move(*conn), padding_, options_.ClientMetadata,
                                    co_await boost::asio::this_coro::executor);
  session->seq = ++session_counter_;
  std::weak_ptr<SessionPool> weak = weak_from_this();
  const uint64_t seq = session->seq;
  const bool reuse = !options_.DisableReuse;
  // Set before Run, which can already close the session when its first write fails. The hook
  // captures the number and not the session, which would otherwise own itself through its hook.
  session->SetDieHook([weak, seq, reuse] {
    auto p = weak.lock();
    if (!p) return;
    if (reuse) {
      std::lock_guard l(p->idle_mu_);
      p->idle_.erase(IdleKey(seq));
    }
    std::lock_guard l(p->sessions_mu_);
    p->sessions_.erase(seq);
  });
  {
    std::lock_guard l(sessions_mu_);
    sessions_[seq] = session;
  }
  co_await session->Run();
  co_return session;
}

void SessionPool::StreamEnded(const SessionPtr& session) {
  // Closing a session also ends its streams and leads here; a closed session must not become idle
  // again.
  if (session->IsClosed()) return;
  if (!options_.DisableReuse && !closed_.load()) {
    std::lock_guard l(idle_mu_);
    session->idleSince = Clock::now();
    idle_[IdleKey(session->seq)] = session;
    return;
  }
  (void)session->Close();
}

netio::Task<Result<StreamPtr>> SessionPool::CreateStream(Context ctx) {
  if (closed_.load()) co_return Fail(ErrClosedPipe());
  SessionPtr session = options_.DisableReuse ? nullptr : GetIdleSession();
  if (!session) {
    auto created = co_await CreateSession(ctx);
    if (!created) co_return Fail(Errorf("failed to create session: {}", created.error()));
    session = std::move(*created);
  }
  auto stream = co_await session->OpenStream();
  // A session that cannot open a stream is closed and not put back, so a later call does not pick
  // it again.
  if (!stream) {
    (void)session->Close();
    co_return Fail(Errorf("failed to create stream: {}", stream.error()));
  }
  std::weak_ptr<SessionPool> weak = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  (*stream)->SetDieHook([weak, weakSession] {
    auto p = weak.lock();
    auto s = weakSession.lock();
    if (p && s) p->StreamEnded(s);
  });
  co_return stream;
}

// The walk goes from the highest seq down, and sessions not yet expired count towards the minimum
// too. With MinIdleSession 1 and sessions 3, 2 and 1 all expired, 3 is spared with a new idle
// time, and 2 and 1 are closed.
void SessionPool::IdleCleanupExpTime(TimePoint expiry) {
  std::vector<SessionPtr> expired;
  {
    std::lock_guard l(idle_mu_);
    int spared = 0;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->second->idleSince >= expiry) {
        ++spared;
        ++it;
      } else if (spared < options_.MinIdleSession) {
        it->second->idleSince = Clock::now();
        ++spared;
        ++it;
      } else {
        expired.push_back(std::move(it->second));
        it = idle_.erase(it);
      }
    }
  }
  // Close runs the die hook, which locks idle_mu_, so it has to wait until the walk has released
  // it.
  for (auto& s : expired) (void)s->Close();
}

Result<void> SessionPool::Close() {
  // Set first, so that new streams are refused and a stream ending from now on does not put its
  // session back.
  closed_ = true;
  {
    std::lock_guard l(timer_mu_);
    cleanup_.Stop();
  }
  std::map<uint64_t, SessionPtr> sessions;
  {
    std::lock_guard l(sessions_mu_);
    // The die hooks erase from sessions_ under its mutex, so the loop below works on a map of its
    // own with the lock released.
    sessions.swap(sessions_);
  }
  for (auto& [seq, s] : sessions) (void)s->Close();
  return {};
}

}  // namespace zelk::anytls
