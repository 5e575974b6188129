/*
 * Sends a DNS query over plain UDP or TCP on a connection dialed for that one exchange. newClient
 * splits the address and picks the schema; ExchangeContext dials, hands the connection to
 * ExchangeOver and closes it afterwards. A truncated UDP reply leads to a second exchange over
 * TCP, whose outcome replaces the first.
 */
#include "kernel/common/log/log.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/exchange.h"
#include "kernel/dns/util.h"

namespace zelk::dns {

client::client(std::string host, std::string port, UpstreamDialerPtr dialer, std::string schema)
    : host_(std::move(host)), port_(std::move(port)), dialer_(std::move(dialer)), schema_(std::move(schema)) {}

std::string client::target() const { return netio::JoinHostPort(host_, port_); }

std::string client::Address() const { return schema_ + "://" + target(); }

Task<Result<Msg>> client::ExchangeContext(Context ctx, Msg query) {
  const bool udp = schema_ == "udp";
  auto conn = co_await dialer_->DialContext(ctx, udp ? "udp" : "tcp", target());
  if (!conn) co_return Fail(conn.error());
  // The caller's context ending closes the connection, which ends the exchange at once; the
  // exchange itself is bounded by its own 5 seconds.
  netio::ConnPtr current = *conn;
  const AfterFuncGuard stop(ctx.AfterFunc([c = *conn] { (void)c->Close(); }));
  auto reply = co_await ExchangeOver(*current, query, udp);
  if (reply && reply->header.truncated && udp && !ctx.Done()) {
    log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host_, port_,
                 query.question.empty() ? "" : QuestionString(query.question.front()));
    auto tcp = co_await dialer_->DialContext(ctx, "tcp", target());
    if (!tcp) {
      // A failed TCP dial is returned as the error; the truncated UDP reply is not used as a
      // fallback.
      reply = Fail(tcp.error());
    } else {
      const AfterFuncGuard stopTCP(ctx.AfterFunc([c = *tcp] { (void)c->Close(); }));
      reply = co_await ExchangeOver(**tcp, query, false);
      stopTCP();
      (void)(*tcp)->Close();
    }
  }
  stop();
  (void)current->Close();
  // Checked last, so a context that ended reports its own error instead of the read failure its
  // close caused, and even a finished reply is then dropped.
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return reply;
}

ClientPtr newClient(const std::string& address, resolver::ResolverPtr r, const std::string& net,
                    const std::map<std::string, std::string>&, api::ProxyAdapterPtr proxyAdapter,
                    const std::string& proxyName) {
  std::string host, port;
  if (auto hp = netio::SplitHostPort(address)) std::tie(host, port) = *hp;
  auto dialer = newUpstreamDialer(std::move(r), std::move(proxyAdapter), proxyName);
  // A net starting with "tcp" selects TCP; any other value, the empty one included, means UDP.
  return std::make_shared<client>(std::move(host), std::move(port), std::move(dialer),
                                  net.starts_with("tcp") ? "tcp" : "udp");
}

}  // namespace zelk::dns
