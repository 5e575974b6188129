#include "kernel/transport/trusttunnel/server.h"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/log/log.h"
#include "kernel/transport/http/h2_server.h"
#include "kernel/transport/trusttunnel/flow.h"

namespace zelk::trusttunnel {

namespace asio = boost::asio;
using transport::http::H2Request;

struct Service::State {
  ServiceOptions options;
  std::shared_ptr<netio::TcpListener> listener;
};

namespace {

netio::Addr Unmapped(netio::Addr a) {
  if (a.ip && a.ip->is_v6() && a.ip->to_v6().is_v4_mapped()) {
    a.ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.ip->to_v6());
  }
  return a;
}

void BadRequest(const netio::Addr& from, std::string_view why) {
  log::Errorln("process connection from {}: {}", from.String(), why);
}

class Requests final : public transport::http::H2Handler {
 public:
  explicit Requests(std::shared_ptr<Service::State> state) : state_(std::move(state)) {}

  netio::Task<void> Serve(H2Request req) override {
    auto& s = *req.stream;
    const netio::Addr source = Unmapped(s.RemoteAddr());
    auto user = Verify(state_->options.Users, req.Field("proxy-authorization"));
    if (!user) {
      (void)s.Respond(407, {});
      BadRequest(source, "authorization failed");
      co_return;
    }
    const std::string& method = req.Field(":method");
    if (method != "CONNECT") {
      (void)s.Respond(405, {});
      BadRequest(source, "unexpected HTTP method " + method);
      co_return;
    }
    const std::string authority = req.Field(":authority");
    log::Debugln("[{}] request from {}", *user, source.String());
    log::Debugln("[{}] request to {}", *user, authority);
    auto& handler = *state_->options.Handler;
    if (authority == kICMPAuthority) {
      if (!handler.ServesICMP()) {
        (void)s.Respond(501, {});
        co_return;
      }
      (void)s.Respond(200, {});
      co_return co_await handler.NewICMPConnection(req.stream, source, *user);
    }
    if (authority == kCheckAuthority) {
      (void)s.Respond(200, {});
      co_return;
    }
    (void)s.Respond(200, {});
    if (authority == kUDPAuthority) {
      auto first = co_await ReadClientRecord(s);
      if (!first) {
        log::Errorln("read first packet of {}: {}", source.String(), first.error());
        co_return;
      }
      const netio::Addr destination = Unmapped(first->addr);
      co_return co_await handler.NewPacketConnection(std::make_shared<ServerPacketConn>(req.stream, std::move(*first)),
                                                     source, destination, *user);
    }
    co_await handler.NewConnection(req.stream, source, AuthorityAddr(authority, "tcp"), *user);
  }

 private:
  std::shared_ptr<Service::State> state_;
};

netio::Task<void> ServeConn(std::shared_ptr<Service::State> state, netio::ConnPtr raw,
                            std::shared_ptr<const tls::ServerConfig> tls) {
  auto secured = co_await tls::Server(raw, tls);
  if (!secured) {
    (void)raw->Close();
    co_return;
  }
  netio::ConnPtr conn = *secured;
  (void)co_await transport::http::ServeHTTP2(conn, std::make_shared<Requests>(state));
  (void)conn->Close();
}

netio::Task<void> Accept(std::shared_ptr<Service::State> state, std::shared_ptr<const tls::ServerConfig> tls) {
  auto listener = state->listener;
  for (;;) {
    auto a = co_await listener->Accept();
    if (!a) co_return;  // the listener closed
    asio::co_spawn(a->executor, ServeConn(state, std::move(a->conn), tls), asio::detached);
  }
}

}  // namespace

std::optional<std::string> Verify(const std::map<std::string, std::string>& users, std::string_view header) {
  auto creds = ParseBasicAuth(header);
  if (!creds) return std::nullopt;
  auto it = users.find(creds->user);
  if (it == users.end()) return std::nullopt;
  const std::string& want = it->second;
  if (want.size() != creds->password.size() || CRYPTO_memcmp(want.data(), creds->password.data(), want.size()) != 0) {
    return std::nullopt;
  }
  return creds->user;
}

netio::Addr AuthorityAddr(std::string_view authority, std::string network) {
  auto hp = netio::SplitHostPort(authority);
  std::string host = hp ? hp->first : std::string(authority);
  uint16_t port = 0;
  if (hp) {
    const unsigned long p = std::strtoul(hp->second.c_str(), nullptr, 10);
    port = p <= 65535 ? uint16_t(p) : 0;
  }
  if (auto ip = netio::ParseIP(host)) return Unmapped(netio::Addr::FromIP(std::move(network), *ip, port));
  return netio::Addr::FromFqdn(std::move(network), std::move(host), port);
}

Service::Service(ServiceOptions options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

Service::~Service() { (void)Close(); }

Result<void> Service::Start(const boost::asio::any_io_executor& ex, std::shared_ptr<netio::TcpListener> listener,
                            std::shared_ptr<const tls::ServerConfig> tls) {
  state_->listener = std::move(listener);
  asio::co_spawn(NewStrandOf(ex), Accept(state_, std::move(tls)), asio::detached);
  return {};
}

Result<void> Service::Close() {
  if (state_->listener) return std::exchange(state_->listener, nullptr)->Close();
  return {};
}

}  // namespace zelk::trusttunnel
