// The rule-set readers of the text and YAML forms over arbitrary content. The first byte picks
// the behaviour (domain, ipcidr, classical) and the form (text or YAML). Checked: a refused
// content says why; a set never counts more entries than the content has lines; a domain or
// address set written in the binary form reads back with the same count and the same entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "kernel/common/log/log.h"
#include "kernel/rules/parse.h"
#include "kernel/rules/provider/mrs.h"
#include "kernel/rules/provider/parse.h"

namespace rp = zelk::rules::provider;
namespace cp = zelk::api::provider;

namespace {

std::vector<std::string> Dump(const rp::RuleStrategy& s) {
  std::vector<std::string> out;
  dynamic_cast<const rp::MrsRuleStrategy&>(s).DumpMrs([&](const std::string& e) {
    out.push_back(e);
    return out.size() < 5000;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (zelk::log::SetLevel(zelk::log::LogLevel::Silent), true);
  (void)quiet;
  if (size == 0) return 0;
  const auto behavior = static_cast<cp::RuleBehavior>(data[0] % 3);
  const auto format = (data[0] & 0x80) != 0 ? cp::RuleFormat::YamlRule : cp::RuleFormat::TextRule;
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto parsed = rp::RulesParse(content, rp::NewStrategy(behavior, zelk::rules::ParseRule), format);
  if (!parsed) {
    ZELK_FUZZ_CHECK(!parsed.error().Message().empty(), "a refused content says why");
    return 0;
  }
  const rp::RuleStrategy& s = **parsed;
  size_t lines = 0;
  for (char c : content) lines += c == '\n' ? 1 : 0;
  ZELK_FUZZ_CHECK(s.Count() >= 0 && static_cast<size_t>(s.Count()) <= lines + 1, "no more entries than lines");
  if (behavior == cp::RuleBehavior::Classical || s.Count() == 0) return 0;

  auto file = rp::EncodeMrs(s);
  ZELK_FUZZ_CHECK(file.has_value(), "a filled set has a binary form");
  auto back = rp::RulesParse(*file, rp::NewStrategy(behavior, nullptr), cp::RuleFormat::MrsRule);
  ZELK_FUZZ_CHECK(back.has_value(), "the binary form reads back");
  ZELK_FUZZ_CHECK((*back)->Count() == s.Count(), "the count survives");
  ZELK_FUZZ_CHECK(Dump(**back) == Dump(s), "the entries survive");
  return 0;
}
