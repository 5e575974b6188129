#include "kernel/rules/common/payload.h"

#include <algorithm>
#include <array>

#include "kernel/rules/common/base.h"

namespace zelk::rules::common {
namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool payloadMayHoldCommas(std::string_view keyword) {
  static constexpr std::array<std::string_view, 7> kKeywords = {
      "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  return std::find(kKeywords.begin(), kKeywords.end(), keyword) != kKeywords.end();
}

std::string join(const std::vector<std::string_view>& items, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

RuleLineParts ParseRulePayload(std::string_view line, bool needTarget) {
  std::vector<std::string_view> items;
  size_t begin = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ',') {
      items.push_back(trimSpaces(line.substr(begin, i - begin)));
      begin = i + 1;
    }
  }
  RuleLineParts out;
  out.Keyword = UpperASCII(items[0]);
  if (items.size() < 2) return out;
  if (out.Keyword == "MATCH") {
    out.Target = std::string(items[1]);
    return out;
  }
  if (payloadMayHoldCommas(out.Keyword)) {
    if (needTarget) {
      out.Target = std::string(items.back());
      out.Payload = join(items, 1, items.size() - 1);
    } else {
      out.Payload = join(items, 1, items.size());
    }
    return out;
  }
  out.Payload = std::string(items[1]);
  size_t paramsFrom = 2;
  if (needTarget) {
    if (items.size() > 2) out.Target = std::string(items[2]);
    paramsFrom = 3;
  }
  for (size_t i = paramsFrom; i < items.size(); ++i) out.Params.emplace_back(items[i]);
  return out;
}

}  // namespace zelk::rules::common
