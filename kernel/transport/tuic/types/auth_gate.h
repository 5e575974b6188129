// The authentication decision of a server connection, taken once (by the client's credentials
// or by the time-out): a refusal closes the connection with its code and reason, and every
// command waiting for the decision goes on with its outcome.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/quic/connection.h"

namespace zelk::tuic::types {

class AuthGate {
 public:
  bool Ok() const { return ok_.load(); }
  // On the connection's strand. `then` runs with the decision, before any waiter goes on; true
  // when this call decided.
  template <class Then>
  bool Decide(bool ok, quic::Connection& conn, uint64_t code, const char* reason, Then&& then) {
    bool decided = false;
    std::call_once(once_, [&] {
      if (!ok) (void)conn.CloseWithError(code, reason);
      ok_.store(ok);
      then();
      decided = true;
      signal_->Close();
    });
    return decided;
  }
  netio::Task<bool> Wait() const {
    co_await signal_->Wait();
    co_return ok_.load();
  }

 private:
  std::shared_ptr<notify::Signal> signal_ = notify::Signal::Make();
  std::atomic<bool> ok_{false};
  std::once_flag once_;
};

}  // namespace zelk::tuic::types
