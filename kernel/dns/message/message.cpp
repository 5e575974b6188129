/*
 * Splits and joins the 12-bit response code and builds replies from queries. An EDNS0 record has
 * to be present before SetRcode is called if the upper eight bits are to be kept.
 */
#include "kernel/dns/message/message.h"

namespace zelk::dns::message {

uint16_t Msg::Rcode() const {
  uint16_t v = header.rcode & 0x0F;
  // Rcode 16 is stored as extended 1 and header 0: 1 << 4 | 0 gives 16.
  if (edns) v = static_cast<uint16_t>(v | (uint16_t{edns->extended_rcode} << 4));
  return v;
}

void Msg::SetRcode(uint16_t v) {
  header.rcode = static_cast<uint8_t>(v & 0x0F);
  if (edns) edns->extended_rcode = static_cast<uint8_t>(v >> 4);
}

void SetReply(Msg& reply, const Msg& query) {
  reply.header.id = query.header.id;
  reply.header.response = true;
  reply.header.opcode = query.header.opcode;
  // For other opcodes the reply's own RD and CD flags are left untouched.
  if (query.header.opcode == kOpcodeQuery) {
    reply.header.recursion_desired = query.header.recursion_desired;
    reply.header.checking_disabled = query.header.checking_disabled;
  }
  reply.question.clear();
  if (!query.question.empty()) reply.question.push_back(query.question.front());
}

Msg ReplyTo(const Msg& query) {
  Msg r;
  SetReply(r, query);
  return r;
}

}  // namespace zelk::dns::message
