/*
 * Builds and evaluates the rules that compare an address with the leading or the trailing bits of
 * a configured prefix. The factories parse the prefix once and store it as bytes, so a match is a
 * plain byte comparison. Both Match coroutines follow the same path: resolve first if needed, then
 * pick the source or destination address, then compare. A missing address or one of another length
 * does not match.
 */
#include "kernel/rules/common/ip.h"

namespace zelk::rules::common {

Error ErrPayload() { return Error("payloadRule error"); }

IPCIDROption WithIPCIDRSourceIP(bool source) {
  return [source](IPCIDR& rule) { rule.is_source_ip_ = source; };
}

IPCIDROption WithIPCIDRNoResolve(bool noResolve) {
  return [noResolve](IPCIDR& rule) { rule.no_resolve_ip_ = noResolve; };
}

Result<api::RulePtr> NewIPCIDR(std::string_view prefix, std::string_view adapter,
                               std::initializer_list<IPCIDROption> options) {
  auto parsed = cidr::ParsePrefix(prefix);
  if (!parsed) return Fail(ErrPayload());
  auto rule = std::make_shared<IPCIDR>();
  rule->ipnet_ = *parsed;
  rule->network_ = ToBytes(parsed->Addr);
  rule->adapter_ = std::string(adapter);
  for (const auto& option : options) option(*rule);
  return rule;
}

std::string IPCIDR::Payload() const { return ipnet_.String(); }

bool IPCIDR::Contains(const netio::IPAddr& ip) const {
  IPBytes b = ToBytes(ip);
  if (b.len != network_.len) return false;
  const int whole = ipnet_.Bits / 8;
  for (int i = 0; i < whole; ++i) {
    if (b.bytes[i] != network_.bytes[i]) return false;
  }
  const int rest = ipnet_.Bits % 8;
  // Stops here for whole-byte prefixes; for /32 on IPv4, whole is 4 and bytes[4] would lie past
  // the address.
  if (rest == 0) return true;
  // Keeps the top bits of the partial byte: for /20, whole is 2, rest is 4 and the mask is 0xf0,
  // applied to bytes[2].
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (b.bytes[whole] & mask) == (network_.bytes[whole] & mask);
}

netio::Task<api::MatchResult> IPCIDR::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) {
  // Must come before TestedAddress, since the resolve may supply the address it returns.
  if (ShouldResolve(metadata, helper, is_source_ip_, no_resolve_ip_)) co_await helper.ResolveIP();
  const api::IP& ip = TestedAddress(metadata, is_source_ip_);
  // ToBytes ignores the zone, which containment does not look at.
  if (ip && Contains(*ip)) co_return api::MatchResult{true, adapter_};
  co_return api::MatchResult{};
}

Result<api::RulePtr> NewIPSuffix(std::string_view payload, std::string_view adapter, bool source, bool noResolve) {
  auto parsed = cidr::ParsePrefix(payload);
  if (!parsed) return Fail(ErrPayload());
  return std::make_shared<IPSuffix>(ToBytes(parsed->Addr), parsed->Bits, std::string(payload), std::string(adapter),
                                    source, noResolve);
}

bool IPSuffix::matchAddress(const netio::IPAddr& ip) const {
  const IPBytes b = ToBytes(ip);
  if (b.len != ip_bytes_.len) return false;
  const int whole = bits_ / 8;
  // Walks back from the last byte: /12 on IPv4 gives whole 1, so just bytes[3] is compared in
  // full.
  for (int i = b.len - 1; i >= b.len - whole; --i) {
    if (b.bytes[i] != ip_bytes_.bytes[i]) return false;
  }
  const int rest = bits_ % 8;
  // Also keeps index from reaching -1 when all bits are compared.
  if (rest == 0) return true;
  const int index = b.len - whole - 1;
  // Keeps the low bits of the next byte to the left: for /12 on IPv4, index is 2 and the mask
  // 0x0f.
  const uint8_t mask = static_cast<uint8_t>(0xff >> (8 - rest));
  return (b.bytes[index] & mask) == (ip_bytes_.bytes[index] & mask);
}

netio::Task<api::MatchResult> IPSuffix::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) {
  if (ShouldResolve(metadata, helper, is_source_ip_, no_resolve_ip_)) co_await helper.ResolveIP();
  const api::IP& ip = TestedAddress(metadata, is_source_ip_);
  if (ip && matchAddress(*ip)) co_return api::MatchResult{true, adapter_};
  co_return api::MatchResult{};
}

}  // namespace zelk::rules::common
