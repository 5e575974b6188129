/*
 * Builds the replies and address records for stages that answer a query themselves, without a
 * resolver.
 */
#include "kernel/dns/server/msg_util.h"

namespace zelk::dns::server {

message::Msg ReplyFromQuery(const message::Msg& query) {
  message::Msg reply = query;
  message::SetReply(reply, query);
  // SetReply leaves the rcode a message already has, so success has to be set here.
  reply.SetRcode(message::rcode::Success);
  return reply;
}

message::RR AddressRecord(const std::string& owner, const netio::IPAddr& ip, uint32_t ttl) {
  message::RR rr;
  rr.name = owner;
  rr.rclass = message::kClassINET;
  rr.ttl = ttl;
  if (ip.is_v4()) {
    rr.rtype = message::type::A;
    rr.data = message::AData{ip.to_v4().to_bytes()};
  } else {
    rr.rtype = message::type::AAAA;
    rr.data = message::AAAAData{ip.to_v6().to_bytes()};
  }
  return rr;
}

}  // namespace zelk::dns::server
