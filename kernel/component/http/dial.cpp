#include "kernel/component/http/dial.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/constant/adapters.h"
#include "kernel/constant/metadata.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::http {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

Result<std::pair<std::string, uint16_t>> HostAndPort(const std::string& address) {
  auto split = netio::SplitHostPort(address);
  if (!split) return Failf("address {}: missing port in address", address);
  unsigned port = 0;
  const auto& text = split->second;
  auto r = std::from_chars(text.data(), text.data() + text.size(), port);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || port > 65535) {
    return Failf("address {}: invalid port", address);
  }
  return std::pair(split->first, static_cast<uint16_t>(port));
}

Result<std::vector<netio::IPAddr>> Resolve(const std::string& host) {
  if (auto ip = netio::ParseIP(host)) return std::vector{*ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Failf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::vector<netio::IPAddr> out;
  char text[INET6_ADDRSTRLEN];
  for (auto* ai = res; ai; ai = ai->ai_next) {
    const void* src = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, src, text, sizeof text)) {
      if (auto ip = netio::ParseIP(text)) out.push_back(*ip);
    }
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Failf("lookup {}: no such host", host);
  return out;
}

netio::Task<Result<netio::ConnPtr>> DirectDial(std::string address) {
  auto hp = HostAndPort(address);
  if (!hp) co_return Fail(hp.error());
  auto host = hp->first;
  auto ips = co_await RunBlocking([host] { return Resolve(host); });
  if (!ips) co_return Fail(ips.error());
  std::optional<Error> last;
  for (const auto& ip : *ips) {
    auto conn = co_await netio::DialTCP(netio::Addr::FromIP("tcp", ip, hp->second));
    if (conn) co_return conn;
    last = conn.error();
  }
  co_return Fail(*last);
}

// The named proxy of the running configuration; none when no configuration is installed.
netio::Task<std::optional<Result<netio::ConnPtr>>> ProxyDial(Context ctx, std::string name,
                                                             std::string address) {
  auto proxies = tunnel::Default()->ProxyMapRef();
  if (!proxies || proxies->empty()) co_return std::nullopt;
  auto it = proxies->find(name);
  if (it == proxies->end()) {
    co_return Result<netio::ConnPtr>(Fail(Error(fmt::format("proxy {} not found", name))));
  }
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->Type = constant::Type::Inner;
  metadata->NetWork = constant::NetWork::TCP;
  if (auto r = metadata->SetRemoteAddress(address); !r) {
    co_return Result<netio::ConnPtr>(Fail(r.error()));
  }
  auto conn = co_await it->second->DialContext(ctx, metadata);
  if (!conn) co_return Result<netio::ConnPtr>(Fail(conn.error()));
  co_return Result<netio::ConnPtr>(netio::ConnPtr(*conn));
}

netio::Task<Result<netio::ConnPtr>> Dial(Context ctx, Option option, std::string address) {
  if (option.Dialer) co_return co_await option.Dialer(ctx, "tcp", address);
  if (!option.SpecialProxy.empty()) {
    auto viaProxy = co_await ProxyDial(ctx, option.SpecialProxy, address);
    if (viaProxy) co_return std::move(*viaProxy);
  }
  co_return co_await DirectDial(address);
}

}  // namespace

netio::Task<Result<netio::ConnPtr>> DialForRequest(Context ctx, Option option,
                                                   std::string address) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto raced = co_await (Dial(ctx, option, address) || ctx.Wait());
  if (raced.index() == 1) co_return Fail(ctx.Err().value_or(ErrCanceled()));
  co_return std::move(std::get<0>(raced));
}

}  // namespace zelk::http
