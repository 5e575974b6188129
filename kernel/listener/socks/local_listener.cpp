/*
 * Opens the TCP sockets of a local proxy port and turns each accepted connection into a task of
 * its own. Listen fills one shared State, wraps every socket with the configured security and
 * starts the accept loops, one per I/O thread or a single one on a strand. The loops hold that
 * State themselves, so they can finish after the LocalListener is gone. An accepted connection
 * passes the address rules where they apply, then goes to the handler with its user store. Close
 * sets the closed flag before it closes the sockets, because a loop ends only when it finds the
 * flag set after a failed accept.
 */
#include "kernel/listener/socks/local_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/listener/common/handshake.h"
#include "kernel/listener/common/loops.h"
#include "kernel/listener/inbound/ipfilter.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/listener/security/security.h"

namespace zelk::listener::socks {

namespace asio = boost::asio;

// All fields but `closed` are filled before the first accept loop starts and are only read
// afterwards, so the loops share them without a lock.
struct LocalListener::State {
  // One per I/O thread when the sockets are plain: a connection then stays on the thread that
  // accepted it through its handshake, dial and relay.
  std::vector<std::shared_ptr<netio::TcpListener>> listeners;
  std::atomic<bool> closed{false};
  api::TunnelPtr tunnel;
  inbound::Additions additions;
  auth::AuthStorePtr store;
  // Set when the caller gave no additions; AcceptLoop then applies the address rules whatever the
  // store is.
  bool isDefault = false;
  ConnHandler handler;
};

namespace {

netio::Task<void> AcceptLoop(std::shared_ptr<LocalListener::State> st, std::shared_ptr<netio::TcpListener> listener);

// The sockets of the listener; for plain ones, one per I/O thread where the listen
// configuration can, with the executor of the thread that holds it (else none).
struct Sockets {
  std::vector<std::shared_ptr<netio::TcpListener>> listeners;
  std::vector<asio::any_io_executor> threads;
};
// Per-thread sockets need the concrete ListenConfig and a config that adds no layer; otherwise one
// socket is opened through the interface. `threads` stays empty for a single socket, which is how
// Listen picks the mode: 4 sockets with 4 executors run per thread, 1 socket with 0 executors runs
// on a strand.
Result<Sockets> Open(api::InboundListenConfig& lc, const config::AuthServer& config) {
  Sockets out;
  auto* own = dynamic_cast<inbound::ListenConfig*>(&lc);
  if (own && !security::AddsLayer(config)) {
    auto ls = own->ListenPerThread(Context::Background(), config.Listen);
    if (!ls) return Fail(ls.error());
    out.listeners = std::move(*ls);
    if (out.listeners.size() > 1) out.threads = IoExecutorsOf(own->Executor());
    return out;
  }
  auto l = lc.Listen(Context::Background(), "tcp", config.Listen);
  if (!l) return Fail(l.error());
  out.listeners.push_back(std::move(*l));
  return out;
}

}  // namespace

Result<std::shared_ptr<LocalListener>> LocalListener::Listen(const asio::any_io_executor& ex,
                                                             api::InboundListenConfig& lc, api::TunnelPtr tunnel,
                                                             inbound::Additions additions,
                                                             const config::AuthServer& config, std::string_view kind,
                                                             ConnHandler handler) {
  auto st = std::make_shared<State>();
  if (additions.empty()) {
    additions = inbound::DefaultAdditions(kind);
    st->isDefault = true;
  }
  auto raw = Open(lc, config);
  if (!raw) return Fail(raw.error());
  for (auto& l : raw->listeners) {
    auto secured = security::WrapSecurity(l, config, tunnel);
    if (!secured) {
      // One failed wrap gives up the whole listener, so every opened socket is closed, including
      // those already wrapped.
      for (auto& opened : raw->listeners) (void)opened->Close();
      return Fail(secured.error());
    }
    st->listeners.push_back(std::move(*secured));
  }
  // Moved only now, since WrapSecurity needs the tunnel in every round of the loop.
  st->tunnel = std::move(tunnel);
  st->additions = std::move(additions);
  st->store = config.AuthStore;
  st->handler = std::move(handler);
  if (raw->threads.size() != st->listeners.size()) {
    asio::co_spawn(NewStrandOf(ex), AcceptLoop(st, st->listeners.front()), asio::detached);
  } else {
    // Each accept task on the thread whose reactor holds its socket.
    for (size_t i = 0; i < st->listeners.size(); ++i) {
      asio::co_spawn(SerialExecutorHere(raw->threads[i]), AcceptLoop(st, st->listeners[i]), asio::detached);
    }
  }
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<LocalListener>(new LocalListener(st, config.Listen));
}

config::AuthServer LegacyConfig(const std::string& addr) {
  config::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = addr;
  cfg.AuthStore = auth::Default();
  return cfg;
}

Result<std::shared_ptr<LocalListener>> LocalListener::ListenLegacy(const asio::any_io_executor& ex,
                                                                   const std::string& addr, api::TunnelPtr tunnel,
                                                                   inbound::Additions additions, std::string_view kind,
                                                                   ConnHandler handler) {
  inbound::ListenConfig lc(ex, 0);
  return Listen(ex, lc, std::move(tunnel), std::move(additions), LegacyConfig(addr), kind, std::move(handler));
}

LocalListener::LocalListener(std::shared_ptr<State> state, std::string addr)
    : state_(std::move(state)), addr_(std::move(addr)) {}
// Dropping the listener stops it: the accept task holds no reference that keeps it open.
LocalListener::~LocalListener() { (void)Close(); }

// When port 0 was asked for, this gives the port the system chose.
std::string LocalListener::Address() const { return state_->listeners.front()->LocalAddr().String(); }

Result<void> LocalListener::Close() {
  state_->closed.store(true);
  Result<void> out;
  for (auto& l : state_->listeners) {
    // A failure does not stop the loop: the remaining sockets are still closed, and the first
    // error is returned.
    if (auto r = l->Close(); !r && out) out = r;
  }
  return out;
}

}  // namespace zelk::listener::socks

namespace zelk::listener::socks {
namespace {

// The connection's task under its handshake registration, which ends with the task at the
// latest.
netio::Task<void> Serve(handshake::Registration registration, netio::Task<void> task) { co_await std::move(task); }

netio::Task<void> AcceptLoop(std::shared_ptr<LocalListener::State> st, std::shared_ptr<netio::TcpListener> listener) {
  for (;;) {
    auto a = co_await listener->Accept();
    if (!a) {
      if (st->closed.load()) co_return;
      co_await listener::common::AfterAcceptError(std::move(a.error()));
      continue;
    }
    // A copy for this connection, so that the Nil store below does not replace the listener's own.
    auto store = st->store;
    if (st->isDefault || store == auth::Default()) {
      auto peer = a->conn->RemoteAddr();
      // Despite the name, a true result lets the peer in; false closes the connection before any
      // handshake.
      if (!inbound::IsRemoteAddrDisAllowed(peer)) {
        (void)a->conn->Close();
        continue;
      }
      if (inbound::SkipAuthRemoteAddr(peer)) store = auth::Nil();
    }
    // Both steps need the connection before it is moved into the handler below.
    handshake::Begin(a->conn);
    handshake::Registration registration(a->conn);
    asio::co_spawn(
        a->executor,
        Serve(std::move(registration), st->handler(std::move(a->conn), st->tunnel, std::move(store), st->additions)),
        asio::detached);
  }
}

}  // namespace
}  // namespace zelk::listener::socks
