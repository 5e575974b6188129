// The binary rule-set reader. The first byte picks the strategy (bit 0: domain or ipcidr) and
// whether the rest is the decompressed file, compressed here first (bit 1 clear: reaches the
// framing and the bodies), or the compressed stream itself (bit 1 set: reaches the decoder).
// Checked: a refused file says why; a set that reads writes back a file that reads again with
// the same count and entries, and lookups on it end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "kernel/api/metadata.h"
#include "kernel/common/netio/addr.h"
#include "kernel/rules/provider/domain_strategy.h"
#include "kernel/rules/provider/ipcidr_strategy.h"
#include "kernel/rules/provider/mrs.h"
#include "kernel/rules/provider/zstd_source.h"

namespace rp = zelk::rules::provider;

namespace {

rp::MrsRuleStrategy* Fresh(bool domain, rp::RuleStrategyPtr& holder) {
  if (domain) {
    holder = std::make_shared<rp::DomainStrategy>();
  } else {
    holder = std::make_shared<rp::IpCidrStrategy>();
  }
  return dynamic_cast<rp::MrsRuleStrategy*>(holder.get());
}

std::vector<std::string> Dump(const rp::MrsRuleStrategy& s) {
  std::vector<std::string> out;
  s.DumpMrs([&](const std::string& e) {
    out.push_back(e);
    return out.size() < 5000;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool domain = (data[0] & 1) == 0;
  const bool raw = (data[0] & 2) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file;
  if (raw) {
    file = rest;
  } else {
    auto compressed = rp::ZstdCompress(rest);
    ZELK_FUZZ_CHECK(compressed.has_value(), "compressing in memory succeeds");
    file = std::move(*compressed);
  }

  rp::RuleStrategyPtr holder;
  rp::MrsRuleStrategy* s = Fresh(domain, holder);
  auto parsed = rp::RulesMrsParse(file, holder);
  if (!parsed) {
    ZELK_FUZZ_CHECK(!parsed.error().Message().empty(), "a refused file says why");
    return 0;
  }
  if (domain) {
    auto& d = static_cast<rp::DomainStrategy&>(*s);
    for (std::string_view name :
         {rest.substr(0, 64), std::string_view("a.test"), std::string_view("x.y.example.com")}) {
      (void)d.Has(name);
    }
  } else {
    auto& c = static_cast<rp::IpCidrStrategy&>(*s);
    for (const char* ip : {"10.0.0.1", "::1", "255.255.255.255", "2001:db8::1"}) {
      (void)c.Contains(*zelk::netio::ParseIP(ip));
    }
  }

  auto again = rp::EncodeMrs(*s);
  ZELK_FUZZ_CHECK(again.has_value(), "a set that reads writes back");
  rp::RuleStrategyPtr holder2;
  rp::MrsRuleStrategy* s2 = Fresh(domain, holder2);
  ZELK_FUZZ_CHECK(rp::RulesMrsParse(*again, holder2).has_value(), "the written file reads");
  ZELK_FUZZ_CHECK(s2->Count() == s->Count(), "the count survives");
  ZELK_FUZZ_CHECK(Dump(*s2) == Dump(*s), "the entries survive");
  return 0;
}
