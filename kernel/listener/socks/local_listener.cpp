#include "kernel/listener/socks/local_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/listener/inbound/ipfilter.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/common/context/context.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/listener/common/handshake.h"
#include "kernel/listener/common/loops.h"
#include "kernel/listener/security/security.h"

namespace zelk::listener::socks {

namespace asio = boost::asio;

struct LocalListener::State {
  std::shared_ptr<netio::TcpListener> listener;
  std::atomic<bool> closed{false};
  api::TunnelPtr tunnel;
  inbound::Additions additions;
  auth::AuthStorePtr store;
  bool isDefault = false;
  ConnHandler handler;
};

namespace {

netio::Task<void> AcceptLoop(std::shared_ptr<LocalListener::State> st);

}  // namespace

Result<std::shared_ptr<LocalListener>> LocalListener::Listen(const asio::any_io_executor& ex,
                                                             api::InboundListenConfig& lc,
                                                             api::TunnelPtr tunnel,
                                                             inbound::Additions additions,
                                                             const config::AuthServer& config,
                                                             std::string_view kind,
                                                             ConnHandler handler) {
  auto st = std::make_shared<State>();
  if (additions.empty()) {
    additions = inbound::DefaultAdditions(kind);
    st->isDefault = true;
  }
  auto l = lc.Listen(Context::Background(), "tcp", config.Listen);
  if (!l) return Fail(l.error());
  auto secured = security::WrapSecurity(*l, config, tunnel);
  if (!secured) {
    (void)(*l)->Close();
    return Fail(secured.error());
  }
  st->listener = std::move(*secured);
  st->tunnel = std::move(tunnel);
  st->additions = std::move(additions);
  st->store = config.AuthStore;
  st->handler = std::move(handler);
  asio::co_spawn(NewStrandOf(ex), AcceptLoop(st), asio::detached);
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
                                                                   const std::string& addr,
                                                                   api::TunnelPtr tunnel,
                                                                   inbound::Additions additions,
                                                                   std::string_view kind, ConnHandler handler) {
  inbound::ListenConfig lc(ex, 0);
  return Listen(ex, lc, std::move(tunnel), std::move(additions), LegacyConfig(addr), kind, std::move(handler));
}

LocalListener::LocalListener(std::shared_ptr<State> state, std::string addr)
    : state_(std::move(state)), addr_(std::move(addr)) {}
// Dropping the listener stops it: the accept task holds no reference that keeps it open.
LocalListener::~LocalListener() { (void)Close(); }

std::string LocalListener::Address() const { return state_->listener->LocalAddr().String(); }

Result<void> LocalListener::Close() {
  state_->closed.store(true);
  return state_->listener->Close();
}

}  // namespace zelk::listener::socks

namespace zelk::listener::socks {
namespace {

// The connection's task under its handshake registration, which ends with the task at the
// latest.
netio::Task<void> Serve(handshake::Registration registration, netio::Task<void> task) {
  co_await std::move(task);
}

netio::Task<void> AcceptLoop(std::shared_ptr<LocalListener::State> st) {
  for (;;) {
    auto a = co_await st->listener->Accept();
    if (!a) {
      if (st->closed.load()) co_return;
      co_await listener::common::AfterAcceptError(std::move(a.error()));
      continue;
    }
    auto store = st->store;
    if (st->isDefault || store == auth::Default()) {
      auto peer = a->conn->RemoteAddr();
      if (!inbound::IsRemoteAddrDisAllowed(peer)) {
        (void)a->conn->Close();
        continue;
      }
      if (inbound::SkipAuthRemoteAddr(peer)) store = auth::Nil();
    }
    handshake::Begin(a->conn);
    handshake::Registration registration(a->conn);
    asio::co_spawn(a->executor,
                   Serve(std::move(registration),
                         st->handler(std::move(a->conn), st->tunnel, std::move(store), st->additions)),
                   asio::detached);
  }
}

}  // namespace
}  // namespace zelk::listener::socks
