// Message helpers of the handler stages that the resolver's own (kernel/dns/util.h,
// cache.h) do not cover: replies made from a query, and address records.
#pragma once

#include <string>

#include "kernel/common/netio/addr.h"
#include "kernel/dns/message/message.h"

namespace zelk::dns::server {

// A copy of the query (its other sections and OPT record included) turned into a reply
// (the codec's reply step) with rcode success.
message::Msg ReplyFromQuery(const message::Msg& query);
// An A or AAAA record (class IN) for the address.
message::RR AddressRecord(const std::string& owner, const netio::IPAddr& ip, uint32_t ttl);

}  // namespace zelk::dns::server
