// The AnyTLS client's sessions to one server: a stream is opened on the session that became
// idle last, or on a new one; when the stream closes its session is idle again. A periodic
// cleanup closes sessions idle for longer than the timeout, sparing the newest few. Without
// reuse every stream has a session of its own, closed with it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/common/context/context.h"
#include "kernel/transport/anytls/session.h"

namespace zelk::anytls {

// Makes a new authenticated carrier.
using DialOutFunc = std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx)>;

struct PoolOptions {
  std::string ClientMetadata;
  Duration IdleSessionCheckInterval{};  // 5 s or less: 30 s
  Duration IdleSessionTimeout{};        // 5 s or less: 30 s
  int MinIdleSession = 0;
  bool DisableReuse = false;
};

class SessionPool : public std::enable_shared_from_this<SessionPool> {
 public:
  static std::shared_ptr<SessionPool> New(DialOutFunc dialOut, PaddingRefPtr padding, PoolOptions options);
  ~SessionPool();

  // "io: read/write on closed pipe" after Close; "failed to create session: %w", "failed to
  // create stream: %w".
  netio::Task<Result<StreamPtr>> CreateStream(Context ctx);
  // Closes every session; later streams fail.
  Result<void> Close();

  // Closes the idle sessions whose idle time began before `expiry`, sparing the newest
  // MinIdleSession of them (which start a new idle time).
  void IdleCleanupExpTime(TimePoint expiry);
  size_t IdleCount() const;
  const PoolOptions& Options() const { return options_; }

 private:
  SessionPool(DialOutFunc dialOut, PaddingRefPtr padding, PoolOptions options);
  netio::Task<Result<SessionPtr>> CreateSession(Context ctx);
  SessionPtr GetIdleSession();
  void StreamEnded(const SessionPtr& session);
  void ArmCleanup();

  DialOutFunc dial_out_;
  PaddingRefPtr padding_;
  PoolOptions options_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> session_counter_{0};
  mutable std::mutex idle_mu_;
  std::map<uint64_t, SessionPtr> idle_;  // under the complement of seq: newest first
  std::mutex sessions_mu_;
  std::map<uint64_t, SessionPtr> sessions_;
  std::mutex timer_mu_;
  TimerHandle cleanup_;
};

}  // namespace zelk::anytls
