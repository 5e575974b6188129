// Reading replies for log lines and lookups: names, type mnemonics, addresses, the SvcParams
// of HTTPS records, and the empty success reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/netio/addr.h"
#include "kernel/dns/message/message.h"

namespace zelk::dns {

using message::Msg;

// The first question's name without trailing dots; empty without a question.
std::string msgToDomain(const Msg& msg);
// The first question's type mnemonic; empty without a question.
std::string msgToQtype(const Msg& msg);
// The A and AAAA addresses of the answer section, in order; a mapped one in IPv4 form.
std::vector<netio::IPAddr> msgToIP(const Msg& msg);
std::string msgToLogString(const Msg& msg);
std::string msgToHTTPSRRInfo(const Msg& msg);
// A success reply to the query with an empty answer.
Msg handleMsgWithEmptyAnswer(const Msg& query);

// The mnemonic of a record type ("A", "AAAA", "HTTPS"...), else "TYPE<n>".
std::string TypeString(uint16_t t);
// True for the record types this resolver knows by name.
bool KnownType(uint16_t t);
std::string RcodeString(uint16_t rcode);
// The question as text: name as received, class and type.
std::string QuestionString(const message::Question& q);

// The parameters of one HTTPS/SVCB record's data that the resolver reads.
struct SvcParams {
  std::vector<std::string> alpn;
  std::optional<std::vector<std::byte>> ech;
  std::vector<netio::IPAddr> ipv4hint;
  std::vector<netio::IPAddr> ipv6hint;
};
// Nothing when the data is malformed.
std::optional<SvcParams> ParseSvcParams(const std::vector<std::byte>& rdata);

// The public name of the first config of an ECHConfigList; nothing when it does not parse.
std::optional<std::string> EchPublicName(const std::vector<std::byte>& list);

}  // namespace zelk::dns
