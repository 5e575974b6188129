/*
 * Runs the listeners and takes each connection from accept to handler. Start opens every port
 * first and only then spawns one accept loop per listener; each loop spawns a separate task per
 * connection, which does the handshake and awaits the handler. The tasks share a constant copy of
 * the configuration and a running flag through shared pointers, so they do not depend on the
 * Server object staying alive.
 */
#include "kernel/transport/mieru/server.h"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/netio/addr.h"

namespace zelk::mieru {
namespace {

std::optional<uint16_t> PortNumber(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "70x" fails, and so does the second half of "1-2-3".
  if (ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

using Shared = std::shared_ptr<const ServerConfig>;

// The parameters are taken by value because the task is detached: they live in the coroutine's
// frame, and ServerOpen's reference to the profile stays valid through cfg.
netio::Task<void> ServeOne(Shared cfg, Server::Handler handler, netio::ConnPtr conn) {
  (void)conn->SetReadDeadline(zelk::Clock::now() + cfg->handshakeTimeout);
  auto accepted = co_await ServerOpen(conn, cfg->profile);
  if (!accepted) {
    log::Debugln("[Mieru] closed {}: {}", conn->RemoteAddr().String(), accepted.error());
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(netio::kNoDeadline);
  // A second reference is kept because accepted is moved into the handler, and the session must
  // still be closed afterwards.
  auto session = accepted->session;
  co_await handler(std::move(*accepted));
  // The session lives as long as its handler (a CONNECT's is closed by the tunnel already).
  (void)session->Close();
}

netio::Task<void> AcceptLoop(Shared cfg, Server::Handler handler, std::shared_ptr<netio::TcpListener> l,
                             std::shared_ptr<std::atomic<bool>> running) {
  for (;;) {
    auto a = co_await l->Accept();
    if (!a) {
      // A failed accept ends the loop only once Stop has cleared the flag; otherwise the loop
      // carries on.
      if (!running->load()) co_return;
      continue;
    }
    boost::asio::co_spawn(a->executor, ServeOne(cfg, handler, std::move(a->conn)), boost::asio::detached);
  }
}

}  // namespace

Result<std::vector<uint16_t>> PortsOf(const PortBinding& b) {
  const std::string_view s = b.port;
  const size_t dash = s.find('-');
  auto first = PortNumber(s.substr(0, dash));
  auto last = dash == std::string_view::npos ? first : PortNumber(s.substr(dash + 1));
  if (!first || !last || *first > *last) return Failf("invalid port binding {:?}", b.port);
  std::vector<uint16_t> out;
  // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and the loop would
  // not end.
  for (uint32_t p = *first; p <= *last; ++p) out.push_back(static_cast<uint16_t>(p));
  return out;
}

Result<void> Server::Start(const boost::asio::any_io_executor& ex, Handler handler) {
  std::lock_guard lock(mu_);
  // Starting a running server succeeds and changes nothing; the new handler is not used.
  if (running_->load()) return {};
  std::vector<std::shared_ptr<netio::TcpListener>> opened;
  auto closeOpened = [&] {
    for (auto& l : opened) (void)l->Close();
  };
  for (const PortBinding& b : config_.bindings) {
    if (b.protocol != "TCP") {
      closeOpened();
      return Fail(Error("mieru: the UDP transport is not available in this kernel"));
    }
    auto ports = PortsOf(b);
    if (!ports) {
      closeOpened();
      return Fail(ports.error());
    }
    for (uint16_t port : *ports) {
      auto l = config_.listen(netio::JoinHostPort(config_.host, std::to_string(port)));
      if (!l) {
        closeOpened();
        return Fail(l.error());
      }
      opened.push_back(std::move(*l));
    }
  }
  listeners_ = std::move(opened);
  // Each run gets a new flag, so a loop left from an earlier run still sees its own flag as false
  // after a restart.
  running_ = std::make_shared<std::atomic<bool>>(true);
  // The copy holds the same replay window pointer, so nonces remain known across a restart.
  auto shared = std::make_shared<const ServerConfig>(config_);
  for (const auto& l : listeners_) {
    boost::asio::co_spawn(ex, AcceptLoop(shared, handler, l, running_), boost::asio::detached);
  }
  return {};
}

Result<void> Server::Stop() {
  std::lock_guard lock(mu_);
  if (!running_->load()) return {};
  // The flag is cleared before the listeners close, so a loop woken by the close finds it false
  // and ends. Sessions already open are not touched.
  running_->store(false);
  Result<void> last;
  for (const auto& l : listeners_) {
    if (auto r = l->Close(); !r) last = r;
  }
  listeners_.clear();
  return last;
}

std::vector<std::string> Server::Addresses() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : listeners_) out.push_back(l->LocalAddr().String());
  return out;
}

}  // namespace zelk::mieru
