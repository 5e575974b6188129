/*
 * Answers one DNS query by passing it down a chain of stages, each a coroutine that either replies
 * itself or awaits the stage after it. The fake-IP stage hands out an address from a pool, the
 * mapping stage lets the query through and reads addresses out of the reply on its way back, and
 * the resolver stage ends the chain with a wire exchange upstream. The stages keep no state of a
 * query between calls; the pools and the mapping are shared by pointer. newHandler picks the
 * stages by mode, and their order decides which replies the mapping stage gets to see.
 */
#include "kernel/dns/server/middleware.h"

#include "kernel/api/metadata.h"
#include "kernel/common/log/log.h"
#include "kernel/dns/cache.h"
#include "kernel/dns/server/msg_util.h"
#include "kernel/dns/util.h"

namespace zelk::dns::server {
namespace {

// A stage that holds the handler after it.
class Stage : public Handler {
 public:
  explicit Stage(HandlerPtr next) : next_(std::move(next)) {}

 protected:
  HandlerPtr next_;
};

class FakeIPStage : public Stage {
 public:
  FakeIPStage(HandlerPtr next, fakeip::SkipperPtr skipper, fakeip::PoolPtr pool4, fakeip::PoolPtr pool6, int ttl)
      : Stage(std::move(next)),
        skipper_(std::move(skipper)),
        pool4_(std::move(pool4)),
        pool6_(std::move(pool6)),
        ttl_(static_cast<uint32_t>(ttl)) {}

  Task<Result<message::Msg>> ServeDNS(context::DNSContextPtr ctx, message::Msg query) override {
    // The question is read unchecked here and in the mapping stage, so a query must enter the
    // chain with at least one.
    const auto& q = query.question.front();
    const std::string host = msgToDomain(query);
    if (skipper_ && co_await skipper_->ShouldSkipped(host)) {
      co_return co_await next_->ServeDNS(std::move(ctx), std::move(query));
    }
    const fakeip::PoolPtr* pool = nullptr;
    // pool stays null for SVCB and HTTPS, which then get an empty answer: such records can carry
    // real address hints that would lead a client past the fake address. Types such as MX go on to
    // the next stage.
    switch (q.qtype) {
      case message::type::A:
        pool = &pool4_;
        break;
      case message::type::AAAA:
        pool = &pool6_;
        break;
      case message::type::SVCB:
      case message::type::HTTPS:
        break;
      default:
        co_return co_await next_->ServeDNS(std::move(ctx), std::move(query));
    }
    ctx->SetType(context::DNSTypeFakeIP);
    // AAAA ends here too when no IPv6 pool is set, instead of reaching the resolver.
    if (pool == nullptr || !*pool) co_return handleMsgWithEmptyAnswer(query);
    message::Msg reply = ReplyFromQuery(query);
    reply.answer = {AddressRecord(q.name, (*pool)->Lookup(host), ttl_)};
    setMsgTTL(reply, ttl_);
    reply.header.authoritative = true;
    reply.header.recursion_available = true;
    co_return reply;
  }

 private:
  fakeip::SkipperPtr skipper_;
  fakeip::PoolPtr pool4_;
  fakeip::PoolPtr pool6_;
  uint32_t ttl_;
};

// Not unspecified, loopback, multicast, link-local or the IPv4 limited broadcast.
bool IsGlobalUnicast(const IPAddr& ip) {
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return false;
    return ip.to_v4() != boost::asio::ip::address_v4::broadcast();
  }
  return !ip.to_v6().is_link_local();
}

class MappingStage : public Stage {
 public:
  MappingStage(HandlerPtr next, MappingPtr mapping) : Stage(std::move(next)), mapping_(std::move(mapping)) {}

  Task<Result<message::Msg>> ServeDNS(context::DNSContextPtr ctx, message::Msg query) override {
    if (!isIPRequest(query.question.front())) co_return co_await next_->ServeDNS(std::move(ctx), std::move(query));
    // Taken before the query is moved away. Addresses are recorded under this asked name, not the
    // record's owner, so an address behind a CNAME still maps to what the client looked up.
    const std::string host = msgToDomain(query);
    auto reply = co_await next_->ServeDNS(std::move(ctx), std::move(query));
    if (!reply || !mapping_) co_return reply;
    for (const auto& rr : reply->answer) {
      IPAddr ip;
      if (const auto* a = std::get_if<message::AData>(&rr.data)) {
        ip = boost::asio::ip::address_v4(a->addr);
      } else if (const auto* aaaa = std::get_if<message::AAAAData>(&rr.data)) {
        ip = api::Unmap(boost::asio::ip::address_v6(aaaa->addr));
      } else {
        continue;
      }
      if (IsGlobalUnicast(ip)) mapping_->Set(ip, host);
    }
    co_return reply;
  }

 private:
  MappingPtr mapping_;
};

class ResolverStage : public Handler {
 public:
  ResolverStage(resolver::ResolverPtr r, bool ipv6) : resolver_(std::move(r)), ipv6_(ipv6) {}

  Task<Result<message::Msg>> ServeDNS(context::DNSContextPtr ctx, message::Msg query) override {
    if (!ipv6_ && query.question.front().qtype == message::type::AAAA) {
      co_return handleMsgWithEmptyAnswer(query);
    }
    ctx->SetType(context::DNSTypeRaw);
    auto reply = co_await exchange(ctx, query);
    if (!reply) {
      log::Debugln("[DNS Server] Exchange {} failed: {}", QuestionString(query.question.front()), reply.error());
      co_return reply;
    }
    message::SetReply(*reply, query);  // its own rcode stays
    reply->header.authoritative = true;
    co_return reply;
  }

 private:
  // query stays a reference across the suspension; that holds because ServeDNS awaits this call
  // and keeps the message in its own frame.
  Task<Result<message::Msg>> exchange(context::DNSContextPtr ctx, const message::Msg& query) {
    if (!resolver_) co_return Fail(Error("no resolver"));
    auto wire = message::Pack(query);
    if (!wire) co_return Fail(wire.error());
    auto answer = co_await resolver_->ExchangeContext(ctx->Ctx(), std::move(*wire));
    if (!answer) co_return Fail(answer.error());
    co_return message::Parse(*answer);
  }

  resolver::ResolverPtr resolver_;
  bool ipv6_;
};

}  // namespace

HandlerPtr compose(const std::vector<Middleware>& middlewares, HandlerPtr last) {
  HandlerPtr h = std::move(last);
  // For {fake-IP, mapping} this builds mapping(resolver) first, then fakeIP(mapping(resolver)).
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Middleware withFakeIP(fakeip::SkipperPtr skipper, fakeip::PoolPtr pool4, fakeip::PoolPtr pool6, int ttl) {
  return [=](HandlerPtr next) -> HandlerPtr {
    // The captures are copied, not moved, so one Middleware can build several stages over the same
    // pools.
    return std::make_shared<FakeIPStage>(std::move(next), skipper, pool4, pool6, ttl);
  };
}

Middleware withMapping(MappingPtr mapping) {
  return [=](HandlerPtr next) -> HandlerPtr { return std::make_shared<MappingStage>(std::move(next), mapping); };
}

HandlerPtr withResolver(resolver::ResolverPtr r, bool ipv6) {
  return std::make_shared<ResolverStage>(std::move(r), ipv6);
}

HandlerPtr newHandler(resolver::ResolverPtr r, const ResolverEnhancer& enhancer) {
  std::vector<Middleware> middlewares;
  if (enhancer.UseHosts()) middlewares.push_back(withHosts(enhancer.GetMapping()));
  if (enhancer.Mode() == api::DNSMode::FakeIP) {
    middlewares.push_back(
        withFakeIP(enhancer.FakeIPSkipper(), enhancer.FakeIPPool(), enhancer.FakeIPPool6(), enhancer.FakeIPTTL()));
  }
  // Placed behind the fake-IP stage, so in that mode it sees only the queries which that stage
  // passed on.
  if (enhancer.Mode() != api::DNSMode::Normal) {
    middlewares.push_back(withMapping(enhancer.GetMapping()));
  }
  return compose(middlewares, withResolver(std::move(r), enhancer.IPv6()));
}

}  // namespace zelk::dns::server
