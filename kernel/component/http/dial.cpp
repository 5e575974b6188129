#include "kernel/component/http/dial.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/component/dialer/dialer.h"
#include "kernel/constant/adapters.h"
#include "kernel/constant/metadata.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::http {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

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
  co_return co_await dialer::DialContext(ctx, "tcp", address);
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
