// Binding connection work to a cancellation context: a handshake that blocks past the
// context's end is broken by closing its connection, and a relay ends when its context does.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"

namespace zelk::net {

// Ends the watch that SetupContextForConn armed. Call it on every way out of the guarded
// work (it suits a scope guard: it never suspends). When the context ended and closed the
// connection, it waits for that close to finish and replaces the caller's result by the
// context's error, so the caller reports "context canceled" or "context deadline exceeded"
// instead of the I/O error that the close caused. Calling it again changes nothing more.
class ContextConnDone {
 public:
  ContextConnDone() = default;

  // The context's error when the context fired, else nothing.
  std::optional<Error> operator()() const;
  void operator()(std::optional<Error>* slot) const {
    if (auto e = (*this)(); e && slot) *slot = std::move(e);
  }
  template <class T>
  void operator()(Result<T>* slot) const {
    if (auto e = (*this)(); e && slot) *slot = Fail(std::move(*e));
  }

  struct State;
  explicit ContextConnDone(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// Arms a watch that closes conn when ctx ends.
ContextConnDone SetupContextForConn(const Context& ctx, netio::ConnPtr conn);

// Relay(left, right) under ctx: when ctx ends first both connections are closed, which ends
// the relay, and ctx's error is returned; otherwise no error.
netio::Task<Result<void>> RelayContext(Context ctx, netio::ConnPtr left, netio::ConnPtr right);

}  // namespace zelk::net
