/*
 * Keeps the live tunnel sessions and lets uploads, pulls and the idle reaper share them. The
 * table's lock guards the map, the activity times and the half-close flags, while each session has
 * its own locks for uploads, the current pull and the pending bytes. A session pointer outlives
 * its removal, so holders check it against the table again before going on. Removal erases the
 * entry and closes the session's signal under the table's lock, and closes the connection only
 * after that lock is released.
 */
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_sessions.h"

#include <openssl/rand.h>

#include <cstring>

#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"

namespace zelk::sudoku::httpmask {
namespace {

// Bounds the time a stalled write can hold a session's upload lock.
constexpr auto kUploadWriteDeadline = std::chrono::seconds(30);
// Keeps the reaper from spinning when almost no idle time is left.
constexpr auto kReapFloor = std::chrono::milliseconds(50);

// The caller holds t.mu. The returned pointer keeps the session alive after an erase.
std::shared_ptr<tunnelSession> lookupLocked(const sessionTable& t, const std::string& token) {
  auto it = t.sessions.find(token);
  return it == t.sessions.end() ? nullptr : it->second;
}

// Emptying the slot under the lock means only one caller gets the lease to stop.
std::shared_ptr<sessionPullLease> takeLease(tunnelSession& s) {
  std::lock_guard lock(s.pullMu);
  return std::exchange(s.pull, nullptr);
}

}  // namespace

Result<std::string> newSessionToken() {
  std::array<std::byte, 16> b;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(b.size())) != 1) {
    return Fail(Error("session token: random source failed"));
  }
  return encodeEarlyData(b);
}

std::shared_ptr<tunnelSession> sessionGet(sessionTable& t, const std::string& token) {
  std::lock_guard lock(t.mu);
  auto s = lookupLocked(t, token);
  if (s) s->lastActive = Clock::now();
  return s;
}

bool sessionTouch(sessionTable& t, const std::string& token, const std::shared_ptr<tunnelSession>& s) {
  std::lock_guard lock(t.mu);
  // Compares the session itself, so a token that now maps to another session fails too.
  if (lookupLocked(t, token) != s) return false;
  s->lastActive = Clock::now();
  return true;
}

void sessionClose(sessionTable& t, const std::string& token) {
  std::shared_ptr<tunnelSession> s;
  {
    std::lock_guard lock(t.mu);
    s = lookupLocked(t, token);
    if (!s) return;
    t.sessions.erase(token);
    s->closed->Close();
  }
  // The table's lock is already released here; pullMu is never taken inside it.
  if (auto lease = takeLease(*s)) lease->stop();
  (void)s->conn->Close();
}

void sessionHalfClose(sessionTable& t, const std::string& token, bool uplink) {
  std::shared_ptr<tunnelSession> s;
  bool closeUplinkNow = false;
  {
    std::lock_guard lock(t.mu);
    s = lookupLocked(t, token);
    if (!s) return;
    s->lastActive = Clock::now();
    if (uplink) {
      // Only the first end of the uplink leads to CloseWrite; a repeated one just refreshes the
      // activity.
      closeUplinkNow = !s->uplinkClosed;
      s->uplinkClosed = true;
    } else {
      s->downlinkClosed = true;
    }
    if (s->uplinkClosed && s->downlinkClosed) {
      t.sessions.erase(token);
      s->closed->Close();
    }
  }
  // The Sudoku server reads the end of the stream after the last upload.
  if (closeUplinkNow) (void)s->conn->CloseWrite();
  // The full close comes after CloseWrite, and also when another caller removed the session in
  // between.
  bool gone;
  {
    std::lock_guard lock(t.mu);
    gone = lookupLocked(t, token) != s;
  }
  if (gone) (void)s->conn->Close();
}

void closeAllSessions(sessionTable& t) {
  std::map<std::string, std::shared_ptr<tunnelSession>> all;
  {
    std::lock_guard lock(t.mu);
    // Swapping empties the table in one step, so the closing below needs no lock.
    all.swap(t.sessions);
    for (auto& [_, s] : all) s->closed->Close();
  }
  for (auto& [_, s] : all) {
    if (auto lease = takeLease(*s)) lease->stop();
    (void)s->conn->Close();
  }
}

netio::Task<void> reapLater(std::shared_ptr<sessionTable> t, std::string token, std::chrono::milliseconds ttl) {
  // A ttl of zero or less turns reaping off.
  if (ttl <= std::chrono::milliseconds(0)) co_return;
  std::shared_ptr<tunnelSession> s;
  {
    std::lock_guard lock(t->mu);
    s = lookupLocked(*t, token);
  }
  if (!s) co_return;
  Duration wait = ttl;
  for (;;) {
    auto w = notify::Waker::Make();
    s->closed->Subscribe(w, 0);
    // The timer wakes with 1 and the closed signal with 0, so any other result than 1 ends the
    // reaper.
    auto timer = AfterFunc(wait, [w] { w->Wake(1); });
    const int i = co_await w->Wait();
    timer.Stop();
    s->closed->Unsubscribe(w.get());
    if (i != 1) co_return;
    Duration idle;
    {
      std::lock_guard lock(t->mu);
      if (lookupLocked(*t, token) != s) co_return;
      idle = Clock::now() - s->lastActive;
    }
    bool hasPull;
    {
      std::lock_guard lock(s->pullMu);
      hasPull = s->pull != nullptr;
    }
    // With a ttl of 60 s, 45 s idle waits 15 s more, while a running pull gets the full 60 s
    // again.
    if (idle < ttl || hasPull) {
      wait = ttl - idle;
      if (hasPull && wait < ttl) wait = ttl;
      wait = std::max<Duration>(wait, kReapFloor);
      continue;
    }
    {
      std::lock_guard lock(t->mu);
      if (lookupLocked(*t, token) != s) co_return;
      t->sessions.erase(token);
      s->closed->Close();
    }
    if (auto lease = takeLease(*s)) lease->stop();
    (void)s->conn->Close();
    co_return;
  }
}

netio::Task<Result<void>> writeSessionUpload(sessionTable& t, const std::string& token,
                                             const std::shared_ptr<tunnelSession>& s, uint64_t seq,
                                             std::span<const std::byte> data) {
  if (!co_await s->uploadMu.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard unlock(&s->uploadMu);
  // The session may have been removed while this upload waited for the lock.
  if (!sessionTouch(t, token, s)) co_return Fail(ErrNetClosing());
  // If 3 is expected, 2 succeeds unwritten, so a client may repeat it, and 4 is refused.
  if (seq < s->nextUploadSeq) co_return Result<void>{};
  if (seq > s->nextUploadSeq) co_return Fail(Error(std::string(kSequenceGap)));
  if (!data.empty()) {
    (void)s->conn->SetWriteDeadline(Clock::now() + kUploadWriteDeadline);
    auto w = co_await s->conn->Write(data);
    (void)s->conn->SetWriteDeadline(netio::kNoDeadline);
    if (!w) co_return Fail(std::move(w.error()));
  }
  // Empty uploads use up a number too; a failed write does not.
  ++s->nextUploadSeq;
  co_return Result<void>{};
}

std::vector<std::byte> pendingDownlink(tunnelSession& s) {
  std::lock_guard lock(s.downlinkMu);
  return s.pendingDownlink;
}

void storeDownlink(tunnelSession& s, std::span<const std::byte> b) {
  std::lock_guard lock(s.downlinkMu);
  // Bytes offered while others are pending are dropped, so the pending ones must be acknowledged
  // first.
  if (s.pendingDownlink.empty()) s.pendingDownlink.assign(b.begin(), b.end());
}

void acknowledgeDownlink(tunnelSession& s, size_t n) {
  if (n == 0) return;
  std::lock_guard lock(s.downlinkMu);
  if (n >= s.pendingDownlink.size()) {
    // The swap frees the memory, which clear() would keep. A count above the size also ends here.
    std::vector<std::byte>().swap(s.pendingDownlink);
  } else {
    s.pendingDownlink.erase(s.pendingDownlink.begin(), s.pendingDownlink.begin() + ptrdiff_t(n));
  }
}

netio::Task<std::shared_ptr<sessionPullLease>> beginSessionPull(sessionTable& t, const std::string& token,
                                                                const std::shared_ptr<tunnelSession>& s,
                                                                netio::ConnPtr conn) {
  // Another pull may take the slot while this one waits, so each round checks again.
  while (sessionTouch(t, token, s)) {
    std::shared_ptr<sessionPullLease> old;
    {
      std::lock_guard lock(s->pullMu);
      if (!s->pull) {
        s->pull = std::make_shared<sessionPullLease>();
        s->pull->rawConn = conn;
        co_return s->pull;
      }
      old = s->pull;
    }
    old->stop();
    // The old pull's read returns at once.
    (void)s->conn->SetReadDeadline(Clock::now());
    (void)co_await old->done->Wait();
  }
  co_return nullptr;
}

// Each lease from beginSessionPull must end here, or its successor waits on done forever. The slot
// is cleared before done closes, so the woken successor finds it empty.
void endSessionPull(tunnelSession& s, const std::shared_ptr<sessionPullLease>& lease) {
  {
    std::lock_guard lock(s.pullMu);
    if (s.pull == lease) s.pull = nullptr;
  }
  lease->done->Close();
}

}  // namespace zelk::sudoku::httpmask
