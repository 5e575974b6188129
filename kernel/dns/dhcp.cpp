/*
 * Answers queries through the DNS servers that DHCP announces on one interface. Each exchange
 * calls resolve, which first lets invalidate look up the interface address and, when that address
 * changed or the DNS lifetime ran out, start a discovery in the background. Callers with no
 * clients yet wait on a latch shared by all running work. The fields are guarded by lock_, which
 * is released before anything is awaited.
 */
#include "kernel/dns/dhcp.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/singleflight/latch.h"
#include "kernel/component/dhcp/dhcp.h"
#include "kernel/dns/clients.h"

namespace zelk::dns {
namespace {

// Waits for the latch or the context, whichever comes first; true when the latch won.
Task<bool> WaitEither(Context ctx, std::shared_ptr<singleflight::Latch> done) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto waker = notify::Waker::Make();
  // The task holds its own references to latch and waker, since it may still be waiting after the
  // context has won and this function has returned.
  singleflight::Spawn(ex, [](std::shared_ptr<singleflight::Latch> d, std::shared_ptr<notify::Waker> w) -> Task<void> {
    co_await d->AsyncWait();
    w->Wake(0);
  }(done, waker));
  auto stop = ctx.AfterFunc([waker] { waker->Wake(1); });
  const int won = co_await waker->Wait();
  stop();
  co_return won == 0;
}

std::vector<ClientPtr> LearnedClients(const std::vector<netio::IPAddr>& servers, const std::string& ifaceName) {
  std::vector<NameServer> records;
  for (const auto& ip : servers) {
    // The interface name travels as ProxyName. The addresses are IP literals, so transform needs
    // no resolver.
    records.push_back(
        NameServer{.Net = "udp", .Addr = netio::JoinHostPort(ip.to_string(), "53"), .ProxyName = ifaceName});
  }
  return transform(records, nullptr);
}

Task<Result<iface::Prefix>> SystemIPv4(std::string ifaceName) {
  auto found = co_await iface::ResolveInterface(std::move(ifaceName));
  if (!found) co_return Fail(found.error());
  co_return (*found)->PickIPv4Addr(std::nullopt);
}

}  // namespace

dhcpClient::dhcpClient(std::string ifaceName, Environment env)
    : iface_name_(std::move(ifaceName)), env_(std::move(env)) {
  if (!env_.discover) env_.discover = dhcp::ResolveDNSFromDHCP;
  if (!env_.lookup) env_.lookup = SystemIPv4;
  if (!env_.now) env_.now = [] { return Clock::now(); };
}

// Copies the list under the lock, so that callers can use the clients without holding it.
std::vector<ClientPtr> dhcpClient::snapshot() const {
  std::lock_guard l(lock_);
  return clients_;
}

std::string dhcpClient::Address() const {
  std::string out;
  for (const auto& c : snapshot()) {
    if (!out.empty()) out += ",";
    out += c->Address();
  }
  return out;
}

void dhcpClient::ResetConnection() {
  for (const auto& c : snapshot()) c->ResetConnection();
}

Task<Result<Msg>> dhcpClient::ExchangeContext(Context ctx, Msg query) {
  auto clients = co_await resolve(ctx);
  if (!clients) co_return Fail(clients.error());
  auto reply = co_await batchExchange(std::move(ctx), std::move(*clients), std::move(query));
  if (!reply) co_return Fail(reply.error());
  co_return std::move(reply->first);
}

// begin and finish must run with lock_ held. They count running work: the first begin creates the
// latch, the last finish releases and drops it. Waiters keep their own pointer to it.
void dhcpClient::begin() {
  if (pending_++ == 0) done_ = std::make_shared<singleflight::Latch>();
}

void dhcpClient::finish() {
  if (--pending_ == 0) {
    done_->Release();
    done_.reset();
  }
}

Task<void> dhcpClient::invalidate(boost::asio::any_io_executor ex) {
  {
    std::lock_guard l(lock_);
    const auto now = env_.now();
    if (now < iface_invalidate_) co_return;
    // Moved forward before the lookup, so that concurrent callers return above instead of
    // repeating it.
    iface_invalidate_ = now + kIfaceRecheck;
    begin();
  }
  // The interface lookup is awaited outside the lock; waiters meanwhile wait for done_.
  auto addr = co_await env_.lookup(iface_name_);
  std::lock_guard l(lock_);
  if (!addr) {
    err_ = addr.error();
  } else if (const auto now = env_.now(); now >= dns_invalidate_ || iface_addr_ != *addr) {
    dns_invalidate_ = now + kDNSLifetime;
    iface_addr_ = *addr;
    if (!discovering_) {
      discovering_ = true;
      // Counted before the finish below: pending_ goes from 1 to 2 and back to 1, so waiters are
      // not woken until the discovery has ended.
      begin();
      // The client is passed as a parameter, not captured: the coroutine frame then owns it and
      // keeps it alive, while the lambda object is gone after the call.
      singleflight::Spawn(NewStrandOf(ex), [](std::shared_ptr<dhcpClient> self) -> Task<void> {
        auto [ctx, cancel] = WithTimeout(Context(), kDiscoveryTimeout);
        auto servers = co_await self->env_.discover(ctx, self->iface_name_);
        std::vector<ClientPtr> learned;
        if (servers) learned = LearnedClients(*servers, self->iface_name_);
        std::lock_guard l(self->lock_);
        // A failed discovery also replaces the old clients, with an empty list.
        self->clients_ = std::move(learned);
        if (servers) {
          self->err_.reset();
        } else {
          self->err_ = servers.error();
        }
        self->discovering_ = false;
        self->finish();
      }(shared_from_this()));
    }
  }
  finish();
}

Task<Result<std::vector<ClientPtr>>> dhcpClient::resolve(Context ctx) {
  co_await invalidate(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::shared_ptr<singleflight::Latch> done;
    {
      std::lock_guard l(lock_);
      if (err_) co_return Fail(*err_);
      // Known clients are returned at once, even while a new discovery is running.
      if (!clients_.empty()) co_return clients_;
      done = done_;
    }
    // Nothing learned, no error and nothing running cannot last: report it rather than wait.
    if (!done) co_return Fail(dhcp::ErrNoDNSOption());
    // After the latch opens, the loop reads the state again, as the finished work may have left
    // either clients or an error.
    if (!co_await WaitEither(ctx, done)) co_return Fail(ctx.Err().value_or(ErrCanceled()));
  }
}

std::shared_ptr<dhcpClient> newDHCPClient(const std::string& ifaceName) {
  // Shared ownership is required, because invalidate calls shared_from_this.
  return std::make_shared<dhcpClient>(ifaceName);
}

}  // namespace zelk::dns
