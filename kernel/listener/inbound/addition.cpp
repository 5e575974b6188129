/*
 * Turns values a listener knows into closures that write them into a connection's api::Metadata,
 * and runs a list of such closures over one record. The address closures go through SetSrcAddr and
 * SetInAddr, which share ReadAddrPort with the peer filter and leave the record as it was when the
 * address cannot be read.
 */
#include "kernel/listener/inbound/addition.h"

#include <utility>

namespace zelk::listener::inbound {
std::optional<api::AddrPort> ReadAddrPort(const netio::Addr& addr) {
  // A socket's address, as every connection brings: read without a whole metadata record.
  if (addr.ip && addr.port != 0 && addr.zone.empty()) return api::AddrPort{api::Unmap(*addr.ip), addr.port};
  // Zoned, port-less or IP-less addresses go through SetRemoteAddr on a throwaway record, so a
  // failed read touches no caller's metadata.
  api::Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return std::nullopt;
  return api::AddrPort{scratch.DstIP, scratch.DstPort};
}

void ApplyAdditions(api::Metadata& metadata, const Additions& additions) {
  for (const auto& a : additions) {
    // Calling an empty std::function throws, so empty entries are skipped.
    if (a) a(metadata);
  }
}

Addition WithInName(std::string name) {
  // The name is copied into the record, not moved, because the same closure runs again for the
  // next connection.
  return [name = std::move(name)](api::Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](api::Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](api::Metadata& m) { m.SpecialRules = name; };
}
Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](api::Metadata& m) { m.SpecialProxy = name; };
}

void SetSrcAddr(api::Metadata& m, const netio::Addr& addr) {
  if (auto ap = ReadAddrPort(addr)) {
    m.SrcIP = ap->Addr;
    m.SrcPort = ap->Port;
  }
}
void SetInAddr(api::Metadata& m, const netio::Addr& addr) {
  if (auto ap = ReadAddrPort(addr)) {
    m.InIP = ap->Addr;
    m.InPort = ap->Port;
  }
}

Addition WithSrcAddr(netio::Addr addr) {
  return [addr = std::move(addr)](api::Metadata& m) { SetSrcAddr(m, addr); };
}
Addition WithInAddr(netio::Addr addr) {
  return [addr = std::move(addr)](api::Metadata& m) { SetInAddr(m, addr); };
}
Addition WithDstAddr(netio::Addr addr) {
  return [addr = std::move(addr)](api::Metadata& m) { (void)m.SetRemoteAddr(addr); };
}
Addition WithDSCP(uint8_t dscp) {
  return [dscp](api::Metadata& m) { m.DSCP = dscp; };
}

const Addition Placeholder = [](api::Metadata&) {};

Additions DefaultAdditions(std::string_view kind) {
  // The kind keeps its case: "tcp" gives "DEFAULT-tcp".
  return {WithInName("DEFAULT-" + std::string(kind)), WithSpecialRules("")};
}

}  // namespace zelk::listener::inbound
