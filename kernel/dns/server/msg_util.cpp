#include "kernel/dns/server/msg_util.h"

#include <utility>

#include <fmt/format.h>

namespace zelk::dns::server {

message::Msg ReplyFromQuery(const message::Msg& query) {
  message::Msg reply = query;
  message::SetReply(reply, query);
  reply.SetRcode(message::rcode::Success);
  return reply;
}

message::Msg EmptyAnswer(const message::Msg& query) {
  message::Msg reply = message::ReplyTo(query);
  reply.SetRcode(message::rcode::Success);
  reply.header.authoritative = true;
  reply.header.recursion_available = true;
  return reply;
}

void SetMsgTTL(message::Msg& msg, uint32_t ttl) {
  for (auto* section : {&msg.answer, &msg.authority, &msg.additional}) {
    for (auto& rr : *section) rr.ttl = ttl;
  }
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

bool IsIPRequest(const message::Question& q) {
  return q.qclass == message::kClassINET &&
         (q.qtype == message::type::A || q.qtype == message::type::AAAA ||
          q.qtype == message::type::CNAME);
}

std::string QuestionText(const message::Question& q) {
  static const std::pair<uint16_t, const char*> kTypes[] = {
      {message::type::A, "A"},       {message::type::NS, "NS"},     {message::type::CNAME, "CNAME"},
      {message::type::SOA, "SOA"},   {message::type::PTR, "PTR"},   {message::type::MX, "MX"},
      {message::type::TXT, "TXT"},   {message::type::AAAA, "AAAA"}, {message::type::SRV, "SRV"},
      {message::type::OPT, "OPT"},   {message::type::SVCB, "SVCB"}, {message::type::HTTPS, "HTTPS"},
      {message::type::ANY, "ANY"},
  };
  std::string type = fmt::format("TYPE{}", q.qtype);
  for (const auto& [code, name] : kTypes) {
    if (code == q.qtype) type = name;
  }
  std::string cls = q.qclass == message::kClassINET ? "IN" : fmt::format("CLASS{}", q.qclass);
  return fmt::format(";{}\t{}\t{}", q.name, cls, type);
}

std::string HostOf(const std::string& name) {
  size_t end = name.size();
  while (end > 0 && name[end - 1] == '.') --end;
  return name.substr(0, end);
}

}  // namespace zelk::dns::server
