// Small message helpers of the handler stages: replies shaped after a query, TTL rewriting and
// the question tests.
#pragma once

#include <string>

#include "kernel/common/netio/addr.h"
#include "kernel/dns/message/message.h"

namespace zelk::dns::server {

// A copy of the query (its other sections and OPT record included) turned into a reply
// (the codec's reply step) with rcode success.
message::Msg ReplyFromQuery(const message::Msg& query);
// The empty success reply: authoritative, recursion available, no records.
message::Msg EmptyAnswer(const message::Msg& query);
// Every record TTL of the three sections becomes ttl.
void SetMsgTTL(message::Msg& msg, uint32_t ttl);
// An A or AAAA record (class IN) for the address.
message::RR AddressRecord(const std::string& owner, const netio::IPAddr& ip, uint32_t ttl);
// Class IN and type A, AAAA or CNAME.
bool IsIPRequest(const message::Question& q);
// The question as the codec prints it: ";name<TAB>class<TAB>type" ("IN", "A", "TYPE65280").
std::string QuestionText(const message::Question& q);
// The question's name without its trailing dots.
std::string HostOf(const std::string& name);

}  // namespace zelk::dns::server
