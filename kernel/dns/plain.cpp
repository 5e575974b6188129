#include <chrono>
#include <cstring>

#include "kernel/dns/clients.h"
#include "kernel/dns/util.h"
#include "kernel/log/log.h"

namespace zelk::dns {
namespace {

using namespace std::chrono_literals;

constexpr Duration kExchangeTimeout = 5s;
constexpr size_t kUDPReceiveSize = 4096;

// Lets the DNS dialer resolve upstream host names through a facade resolver.
class DialResolver final : public tunnel::Resolver {
 public:
  explicit DialResolver(resolver::ResolverPtr r) : r_(std::move(r)) {}
  netio::Task<Result<netio::IPAddr>> ResolveIP(Context ctx, std::string host) override {
    return resolver::ResolveIPWithResolver(std::move(ctx), std::move(host), r_);
  }

 private:
  resolver::ResolverPtr r_;
};

Error ErrShortReply() { return Error("dns: short reply", ErrorKind::kUnexpectedEof); }

// One query and its reply over an open connection: a datagram each way, or TCP framing.
Task<Result<Msg>> ExchangeOver(netio::Conn& conn, const Msg& query, bool udp) {
  auto wire = message::Pack(query);
  if (!wire) co_return Fail(wire.error());
  (void)conn.SetDeadline(Clock::now() + kExchangeTimeout);
  if (udp) {
    if (auto w = co_await conn.Write(*wire); !w) co_return Fail(w.error());
    std::vector<std::byte> buf(kUDPReceiveSize);
    for (;;) {
      auto n = co_await conn.Read(buf);
      if (!n) co_return Fail(n.error());
      auto reply = message::Parse(std::span(buf).first(*n));
      if (!reply) co_return Fail(reply.error());
      // A stray datagram of another exchange is not our answer.
      if (reply->header.id != query.header.id) continue;
      co_return std::move(*reply);
    }
  }
  std::vector<std::byte> framed(wire->size() + 2);
  framed[0] = static_cast<std::byte>(wire->size() >> 8);
  framed[1] = static_cast<std::byte>(wire->size());
  std::memcpy(framed.data() + 2, wire->data(), wire->size());
  if (auto w = co_await conn.Write(framed); !w) co_return Fail(w.error());
  std::byte prefix[2];
  if (auto r = co_await netio::ReadFull(conn, prefix); !r) co_return Fail(r.error());
  const size_t len = (std::to_integer<size_t>(prefix[0]) << 8) | std::to_integer<size_t>(prefix[1]);
  if (len < 12) co_return Fail(ErrShortReply());
  std::vector<std::byte> buf(len);
  if (auto r = co_await netio::ReadFull(conn, buf); !r) co_return Fail(r.error());
  auto reply = message::Parse(buf);
  if (!reply) co_return Fail(reply.error());
  if (reply->header.id != query.header.id) co_return Fail(Error("dns: id mismatch"));
  co_return std::move(*reply);
}

}  // namespace

client::client(std::string host, std::string port, tunnel::DNSDialerPtr dialer, std::string schema)
    : host_(std::move(host)), port_(std::move(port)), dialer_(std::move(dialer)),
      schema_(std::move(schema)) {}

std::string client::target() const { return netio::JoinHostPort(host_, port_); }

std::string client::Address() const { return schema_ + "://" + target(); }

Task<Result<Msg>> client::ExchangeContext(Context ctx, Msg query) {
  const bool udp = schema_ == "udp";
  auto conn = co_await dialer_->DialContext(ctx, udp ? "udp" : "tcp", target());
  if (!conn) co_return Fail(conn.error());
  // The caller's context ending closes the connection, which ends the exchange at once; the
  // exchange itself is bounded by its own 5 seconds.
  netio::ConnPtr current = *conn;
  auto stop = ctx.AfterFunc([c = *conn] { (void)c->Close(); });
  auto reply = co_await ExchangeOver(*current, query, udp);
  if (reply && reply->header.truncated && udp && !ctx.Done()) {
    log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host_,
                 port_, query.question.empty() ? "" : QuestionString(query.question.front()));
    auto tcp = co_await dialer_->DialContext(ctx, "tcp", target());
    if (!tcp) {
      reply = Fail(tcp.error());
    } else {
      auto stopTCP = ctx.AfterFunc([c = *tcp] { (void)c->Close(); });
      reply = co_await ExchangeOver(**tcp, query, false);
      stopTCP();
      (void)(*tcp)->Close();
    }
  }
  stop();
  (void)current->Close();
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return reply;
}

tunnel::DNSDialerPtr newUpstreamDialer(resolver::ResolverPtr r,
                                       constant::ProxyAdapterPtr proxyAdapter,
                                       const std::string& proxyName) {
  tunnel::ResolverPtr dialResolver;
  if (r) dialResolver = std::make_shared<DialResolver>(std::move(r));
  return tunnel::NewDNSDialer(std::move(dialResolver), std::move(proxyAdapter), proxyName);
}

ClientPtr newClient(const std::string& address, resolver::ResolverPtr r, const std::string& net,
                    const std::map<std::string, std::string>&, constant::ProxyAdapterPtr proxyAdapter,
                    const std::string& proxyName) {
  std::string host, port;
  if (auto hp = netio::SplitHostPort(address)) std::tie(host, port) = *hp;
  auto dialer = newUpstreamDialer(std::move(r), std::move(proxyAdapter), proxyName);
  return std::make_shared<client>(std::move(host), std::move(port), std::move(dialer),
                                  net.starts_with("tcp") ? "tcp" : "udp");
}

}  // namespace zelk::dns
