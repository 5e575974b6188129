/*
 * Turns range lists into rules on port numbers and on the DSCP value, and tests connections
 * against them. Parsing happens once in the factories, so a match is a single range check.
 * ParsePayloadRanges also serves the user id rule; it adds the shared error text and refuses empty
 * lists, and DSCP goes without both.
 */
#include "kernel/rules/common/port.h"

#include "kernel/rules/common/ip.h"

namespace zelk::rules::common {

template <std::unsigned_integral T>
Result<utils::IntRanges<T>> ParsePayloadRanges(std::string_view payload) {
  auto ranges = utils::NewUnsignedRanges<T>(payload);
  if (!ranges) return Failf("{}, {}", ErrPayload(), ranges.error());
  if (ranges->empty()) return Fail(ErrPayload());
  return ranges;
}
// The template body is in a source file, so other files can link just to the widths instantiated
// here; a new width needs its own line.
template Result<utils::IntRanges<uint16_t>> ParsePayloadRanges<uint16_t>(std::string_view);
template Result<utils::IntRanges<uint32_t>> ParsePayloadRanges<uint32_t>(std::string_view);

Result<api::RulePtr> NewPort(std::string_view port, std::string_view adapter, api::RuleType ruleType) {
  auto ranges = ParsePayloadRanges<uint16_t>(port);
  if (!ranges) return Fail(std::move(ranges.error()));
  return std::make_shared<Port>(std::string(adapter), std::string(port), ruleType, std::move(*ranges));
}

netio::Task<api::MatchResult> Port::Match(api::Metadata& metadata, const api::RuleMatchHelper&) {
  // Starts from the destination port, which covers DstPort and any type not named below.
  uint16_t port = metadata.DstPort;
  if (rule_type_ == api::RuleType::SrcPort) port = metadata.SrcPort;
  if (rule_type_ == api::RuleType::InPort) port = metadata.InPort;
  if (port_ranges_.Check(port)) co_return api::MatchResult{true, adapter_};
  co_return api::MatchResult{};
}

Result<api::RulePtr> NewDSCP(std::string_view payload, std::string_view adapter) {
  auto ranges = utils::NewUnsignedRanges<uint8_t>(payload);
  if (!ranges) return Failf("parse DSCP rule fail: {}", ranges.error());
  // The 8-bit parser admits values up to 255, so 0-64 parses but is refused here. An empty list
  // passes the loop, which is how * is accepted.
  for (const auto& r : *ranges) {
    if (r.End() > 63) return Fail(Error("DSCP couldn't be negative or exceed 63"));
  }
  return std::make_shared<DSCP>(std::move(*ranges), std::string(payload), std::string(adapter));
}

netio::Task<api::MatchResult> DSCP::Match(api::Metadata& metadata, const api::RuleMatchHelper&) {
  if (ranges_.Check(metadata.DSCP)) co_return api::MatchResult{true, adapter_};
  co_return api::MatchResult{};
}

}  // namespace zelk::rules::common
