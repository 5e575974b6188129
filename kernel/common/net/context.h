// Binding connection work to a cancellation context: a handshake that blocks past the
// context's end is broken by closing its connection, and a relay ends when its context does.
#pragma once

#include <memory>
#include <optional>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"

namespace zelk::net {

// Ends the watch that SetupContextForConn armed. Await it on every way out of the guarded
// work. When the context ended and closed the connection, it waits (suspending, never
// blocking the thread) for that close to finish and replaces the caller's result by the
// context's error, so the caller reports "context canceled" or "context deadline exceeded"
// instead of the I/O error that the close caused. Calling it again changes nothing more.
class ContextConnDone {
 public:
  ContextConnDone() = default;

  struct State;
  explicit ContextConnDone(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // The context's error when the context fired, else nothing.
  netio::Task<std::optional<Error>> operator()() const { return Finish(s_); }
  netio::Task<void> operator()(std::optional<Error>* slot) const { return Apply(s_, slot); }
  template <class T>
  netio::Task<void> operator()(Result<T>* slot) const {
    return Apply(s_, slot);
  }

 private:
  static netio::Task<std::optional<Error>> Finish(std::shared_ptr<State> s);
  static netio::Task<void> Apply(std::shared_ptr<State> s, std::optional<Error>* slot) {
    if (auto e = co_await Finish(std::move(s)); e && slot) *slot = std::move(e);
  }
  template <class T>
  static netio::Task<void> Apply(std::shared_ptr<State> s, Result<T>* slot) {
    if (auto e = co_await Finish(std::move(s)); e && slot) *slot = Fail(std::move(*e));
  }

  std::shared_ptr<State> s_;
};

// Arms a watch that closes conn when ctx ends. Once the watch's end has been awaited, the
// watch holds conn no more: its last reference goes with the caller, on the caller's thread.
ContextConnDone SetupContextForConn(const Context& ctx, netio::ConnPtr conn);
ContextConnDone SetupContextForConn(const Context& ctx, netio::PacketConnPtr conn);

// Relay(left, right) under ctx: when ctx ends first both connections are closed, which ends
// the relay, and ctx's error is returned; otherwise no error.
netio::Task<Result<void>> RelayContext(Context ctx, netio::ConnPtr left, netio::ConnPtr right);

}  // namespace zelk::net
