// One rule line, split and built as the configuration does (first byte: whether the line
// carries a target), then matched against two connections: a built rule answers "matched with
// its target" or "not matched" without one (a rule set names its target either way).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/rules/common/payload.h"
#include "kernel/rules/parse.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool needTarget = (data[0] & 1) != 0;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto parts = rules::common::ParseRulePayload(line, needTarget);
  ZELK_FUZZ_CHECK(needTarget || parts.Keyword == "MATCH" || parts.Target.empty(), "a line without target got one");

  auto lists = std::make_shared<rules::common::SubRuleMap>();
  auto rule = rules::ParseRule(parts.Keyword, parts.Payload(), parts.Target, parts.Params, lists);
  if (!rule) return 0;
  (*lists)["list1"].push_back(*rules::ParseRule("DOMAIN", "www.a.test", "L", {}, nullptr));
  (void)(*rule)->Payload();
  (void)(*rule)->ProviderNames();

  for (int i = 0; i < 2; ++i) {
    api::Metadata md;
    md.Host = i == 0 ? "www.a.test" : "";
    md.SrcIP = *netio::ParseIP(i == 0 ? "192.168.1.5" : "::1");
    md.DstPort = 443;
    md.NetWork = i == 0 ? api::NetWork::TCP : api::NetWork::UDP;
    api::RuleMatchHelper helper;
    helper.ResolveIP = [&md]() -> netio::Task<void> {
      if (!md.Host.empty() && !md.DstIP) md.DstIP = *netio::ParseIP("1.2.3.4");
      co_return;
    };
    helper.FindProcess = [&md]() -> netio::Task<void> {
      md.ProcessPath = "/usr/bin/curl";
      md.Process = "curl";
      md.Uid = 1000;
      co_return;
    };
    const auto m = zelk::testing::RunTask([&] { return (*rule)->Match(md, helper); });
    // A rule set answers with its target either way.
    if (!m.Matched && (*rule)->RuleType() != api::RuleType::RuleSet) {
      ZELK_FUZZ_CHECK(m.Adapter.empty(), "a miss named an adapter");
    }
    if (m.Matched && (*rule)->RuleType() != api::RuleType::SubRules) {
      ZELK_FUZZ_CHECK(m.Adapter == (*rule)->Adapter(), "a hit named another adapter");
    }
  }
  return 0;
}
