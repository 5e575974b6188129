// The kernel's DNS service: answers one DNS message through the handler chain. It is what the
// local DNS server, the TUN DNS hijack and the relays of the service slot call.
#pragma once

#include <memory>

#include "kernel/dns/relay/relay.h"
#include "kernel/dns/server/middleware.h"

namespace zelk::dns::server {

// The payload size announced in an OPT record the service adds to a reply.
inline constexpr uint16_t kServiceUDPSize = 1232;

class Service : public relay::Service {
 public:
  explicit Service(HandlerPtr handler) : handler_(std::move(handler)) {}
  // Fails with "at least one question is required" for a query without question. A query
  // with an OPT record gets one back (payload size 1232, its DO flag) when the reply has none.
  netio::Task<Result<message::Msg>> ServeMsg(Context ctx, message::Msg msg) override;

 private:
  HandlerPtr handler_;
};
using ServicePtr = std::shared_ptr<Service>;

ServicePtr NewService(HandlerPtr handler);

}  // namespace zelk::dns::server
