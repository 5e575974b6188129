/*
 * Sends one query to several upstreams at once and returns the first usable reply. batchExchange
 * starts an AskOne task per client in a shared picker, whose timeout context bounds them, and
 * waits for a winner. A bare rcodeClient anywhere in the list overrides that race.
 */
#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/picker/picker.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/util.h"

namespace zelk::dns {
namespace {

bool DebugOn() { return log::detail::Reaches(log::LogLevel::Debug); }

Task<Result<std::shared_ptr<Msg>>> AskOne(Context ctx, ClientPtr c, Msg query) {
  if (DebugOn()) {
    log::Debugln("[DNS] resolve {} {} from {}", msgToDomain(query), msgToQtype(query), c->Address());
  }
  auto reply = co_await c->ExchangeContext(std::move(ctx), std::move(query));
  if (!reply) co_return Fail(reply.error());
  const uint16_t rc = reply->Rcode();
  // These two codes become errors, so that another upstream can still win; NXDOMAIN counts as an
  // answer.
  if (rc == message::rcode::ServerFailure || rc == message::rcode::Refused) {
    co_return Failf("server failure: {}", RcodeString(rc));
  }
  if (DebugOn()) {
    log::Debugln("[DNS] {} --> {} from {}", msgToDomain(*reply), msgToLogString(*reply), c->Address());
  }
  co_return std::make_shared<Msg>(std::move(*reply));
}

}  // namespace

Task<Result<std::pair<Msg, bool>>> batchExchange(Context ctx, std::vector<ClientPtr> clients, Msg query) {
  auto [fast, gctx] = picker::WithTimeout<std::shared_ptr<Msg>>(ctx, resolver::DNSQueryTimeout);
  auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& c : clients) {
    // The cast matches only a bare rcodeClient; behind a wrapper it joins the race like other
    // clients.
    if (dynamic_cast<const rcodeClient*>(c.get()) != nullptr) {
      fast->Close();  // ends the attempts started for earlier clients
      auto reply = co_await c->ExchangeContext(gctx, query);
      (void)co_await fast->Wait();
      if (!reply) co_return Fail(reply.error());
      co_return std::pair{std::move(*reply), false};
    }
    fast->Go(ex, [gctx = gctx, c, query]() { return AskOne(gctx, c, query); });
  }
  auto won = co_await fast->Wait();
  if (won) co_return std::pair{std::move(*won), true};
  Error all("all DNS requests failed");
  // An empty client list leaves no first error, so the plain message is returned below.
  if (auto first = fast->Error()) {
    co_return Fail(Error::Wrap(fmt::format("{}, first error: {}", all.Message(), first->Message()),
                               std::vector<Error>{all, *first}));
  }
  co_return Fail(all);
}

}  // namespace zelk::dns
