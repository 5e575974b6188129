/*
 * Answers address and CNAME questions from the hosts table before they reach the next handler. A
 * full match is answered here, an alias with an unlisted target is forwarded under the target's
 * name, and other queries pass through unchanged. The table is loaded anew for each question, so a
 * replaced table counts from the next one on.
 */
#include <algorithm>

#include "kernel/component/resolver/hosts.h"
#include "kernel/dns/cache.h"
#include "kernel/dns/server/middleware.h"
#include "kernel/dns/server/msg_util.h"
#include "kernel/dns/util.h"

namespace zelk::dns::server {
namespace {

// The owner must already end in a dot, while the domain comes without one: "b.test" is stored as
// "b.test.".
message::RR CNAMERecord(const std::string& owner, const std::string& domain) {
  message::RR rr;
  rr.name = owner;
  rr.rtype = message::type::CNAME;
  rr.rclass = message::kClassINET;
  rr.ttl = kHostsTTL;
  rr.data = message::NameData{domain + "."};
  return rr;
}

// The process-wide table; no table finds nothing.
std::pair<resolver::HostValue, bool> Search(const std::string& host, bool wantAlias) {
  auto table = std::dynamic_pointer_cast<const resolver::Hosts>(resolver::DefaultHosts.Load());
  if (!table) return {};
  return table->Search(host, wantAlias);
}

class HostsStage : public Handler {
 public:
  HostsStage(HandlerPtr next, MappingPtr mapping) : next_(std::move(next)), mapping_(std::move(mapping)) {}

  Task<Result<message::Msg>> ServeDNS(context::DNSContextPtr ctx, message::Msg query) override {
    // Copied because query is moved away on some paths. The query must hold at least one question.
    const message::Question q = query.question.front();
    if (!isIPRequest(q)) co_return co_await next_->ServeDNS(std::move(ctx), std::move(query));
    const std::string host = msgToDomain(query);
    const bool wantAlias = q.qtype != message::type::A && q.qtype != message::type::AAAA;
    const auto [value, found] = Search(host, wantAlias);
    if (found) {
      ctx->SetType(context::DNSTypeHost);
      message::Msg reply = ReplyFromQuery(query);
      if (q.qtype == message::type::CNAME) {
        reply.answer.insert(reply.answer.begin(), CNAMERecord(q.name, value.Domain));
      } else {
        const bool v4 = q.qtype == message::type::A;
        for (const auto& ip : value.IPs) {
          if (ip.is_v4() != v4) continue;
          reply.answer.push_back(AddressRecord(q.name, ip, kHostsTTL));
          // Remembers which name led to the address. The mapping is optional and may be null.
          if (mapping_) mapping_->Set(ip, host);
        }
      }
      reply.SetRcode(message::rcode::Success);
      reply.header.authoritative = true;
      reply.header.recursion_available = true;
      co_return reply;
    }
    // Search can return an alias even when it reports nothing found, so value is still read here.
    if (value.IsDomain) {
      // An alias whose target has no entry: resolve the target and answer under our name.
      const std::string alias = value.Domain;
      message::Msg forwarded = query;
      forwarded.question.front().name = alias + ".";
      auto reply = co_await next_->ServeDNS(std::move(ctx), std::move(forwarded));
      if (reply) {
        // The client has to see its own id and question again. If a.test is an alias of b.test,
        // the reply starts with the CNAME from a.test. to b.test., followed by the records found
        // for b.test.
        reply->header.id = query.header.id;
        reply->question = query.question;
        reply->answer.insert(reply->answer.begin(), CNAMERecord(q.name, alias));
      }
      co_return reply;
    }
    co_return co_await next_->ServeDNS(std::move(ctx), std::move(query));
  }

 private:
  HandlerPtr next_;
  MappingPtr mapping_;
};

}  // namespace

Middleware withHosts(MappingPtr mapping) {
  // The mapping is captured by value, so the returned function can outlive this call and build
  // more than one stage.
  return [=](HandlerPtr next) -> HandlerPtr { return std::make_shared<HostsStage>(std::move(next), mapping); };
}

}  // namespace zelk::dns::server
