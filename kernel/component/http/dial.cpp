#include "kernel/component/http/dial.h"

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/component/dialer/dialer.h"

namespace zelk::http {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

std::mutex tunnelMu;
TunnelDial& TunnelSlot() {
  static auto* slot = new TunnelDial();  // never destroyed: requests may run at exit
  return *slot;
}

TunnelDial InstalledTunnelDial() {
  std::lock_guard lock(tunnelMu);
  return TunnelSlot();
}

netio::Task<Result<netio::ConnPtr>> Dial(Context ctx, Option option, std::string address) {
  if (option.Dialer) co_return co_await option.Dialer(ctx, "tcp", address);
  // A proxy name that names nothing makes the tunnel drop the connection: the request then
  // fails without a direct retry, as the name asked for a proxy.
  if (auto dial = InstalledTunnelDial()) {
    auto viaTunnel = dial(co_await boost::asio::this_coro::executor, address, option.SpecialProxy);
    if (viaTunnel) co_return *viaTunnel;
  }
  co_return co_await dialer::DialContext(ctx, "tcp", address);
}

}  // namespace

void InstallTunnelDial(TunnelDial dial) {
  std::lock_guard lock(tunnelMu);
  TunnelSlot() = std::move(dial);
}

netio::Task<Result<netio::ConnPtr>> DialForRequest(Context ctx, Option option, std::string address) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto raced = co_await (Dial(ctx, option, address) || ctx.Wait());
  if (raced.index() == 1) co_return Fail(ctx.Err().value_or(ErrCanceled()));
  co_return std::move(std::get<0>(raced));
}

}  // namespace zelk::http
