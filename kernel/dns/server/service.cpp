/*
 * Checks a query, awaits the handler and completes the reply's OPT record.
 */
#include "kernel/dns/server/service.h"

namespace zelk::dns::server {

ServicePtr NewService(HandlerPtr handler) { return std::make_shared<Service>(std::move(handler)); }

netio::Task<Result<message::Msg>> Service::ServeMsg(Context ctx, message::Msg msg) {
  if (msg.question.empty()) co_return Fail(Error("at least one question is required"));
  auto dctx = context::NewDNSContext(std::move(ctx));
  std::optional<bool> dnssecOK;
  // Read now because msg is moved into the handler below.
  if (msg.edns) dnssecOK = msg.edns->dnssec_ok;
  auto reply = co_await handler_->ServeDNS(std::move(dctx), std::move(msg));
  if (!reply) co_return reply;
  if (dnssecOK && !reply->edns) {
    // An extended code keeps its upper bits in the OPT record, so it is set again once one exists.
    const uint16_t rcode = reply->Rcode();
    reply->edns = message::Edns0{};
    reply->edns->udp_size = kServiceUDPSize;
    reply->edns->dnssec_ok = *dnssecOK;
    reply->SetRcode(rcode);
  }
  co_return reply;
}

}  // namespace zelk::dns::server
