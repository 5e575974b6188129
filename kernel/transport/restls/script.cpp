/*
 * Turns the script text into steps and hands out record lengths from them. ParseScript cuts the
 * text at commas and ParseStep splits each item into length, spread and count, stopping at the
 * first error. The finished Script is constant and can be shared, while each RecordShaper keeps
 * its own position in it.
 */
#include "kernel/transport/restls/script.h"

#include <charconv>

#include "kernel/common/utils/random.h"
#include "kernel/common/utils/text.h"

namespace zelk::restls {
namespace {

// A field of a step: decimal digits only, at most what fits 64 bits.
Result<size_t> ScriptNumber(std::string_view text, size_t step, std::string_view field) {
  const std::string_view digits = utils::TrimSpace(text);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // from_chars stops quietly at the first character that is no digit, so the end is compared too:
  // "1e3" reads 1 and is refused at the e. A value over 64 bits shows in ec.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return Failf("restls script: step {}: {} {} is not a number", step, field, utils::Quote(text));
  }
  return static_cast<size_t>(v);
}

Result<ScriptStep> ParseStep(std::string_view text, size_t step) {
  ScriptStep out;
  std::string_view rest = text;
  std::string_view count;
  // The parts are cut from the right: "300~20*3" gives count 3, then spread 20, then length 300. A
  // second star stays in the count and fails there as not a number.
  if (auto star = rest.find('*'); star != std::string_view::npos) {
    count = rest.substr(star + 1);
    rest = rest.substr(0, star);
    auto n = ScriptNumber(count, step, "count");
    if (!n) return Fail(n.error());
    if (*n < 1 || *n > kMaxScriptCount) {
      return Failf("restls script: step {}: count {} is out of range (1-{})", step, *n, kMaxScriptCount);
    }
    out.count = *n;
  }
  std::string_view spread;
  const auto tilde = rest.find('~');
  if (tilde != std::string_view::npos) {
    spread = rest.substr(tilde + 1);
    rest = rest.substr(0, tilde);
  }
  auto length = ScriptNumber(rest, step, "length");
  if (!length) return Fail(length.error());
  if (*length < kMinScriptLength || *length > kMaxScriptLength) {
    return Failf("restls script: step {}: length {} is out of range ({}-{})", step, *length, kMinScriptLength,
                 kMaxScriptLength);
  }
  out.length = *length;
  if (tilde != std::string_view::npos) {
    auto s = ScriptNumber(spread, step, "spread");
    if (!s) return Fail(s.error());
    // length is already within its limit, so the subtraction cannot wrap, while a sum with a huge
    // spread could. For 16000 a spread of 384 passes and 385 does not.
    if (*s > kMaxScriptLength - out.length) {
      return Failf("restls script: step {}: length plus spread exceeds {}", step, kMaxScriptLength);
    }
    out.spread = *s;
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const Script>> ParseScript(std::string_view text) {
  if (utils::TrimSpace(text).empty()) text = kDefaultScript;
  auto script = std::make_shared<Script>();
  size_t step = 0;
  // The bound includes text.size() so that a trailing comma yields an empty step: for "100," the
  // second round starts at 4 and is refused.
  for (size_t at = 0; at <= text.size();) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = utils::TrimSpace(text.substr(at, comma - at));
    ++step;
    if (item.empty()) return Failf("restls script: step {} is empty", step);
    if (step > kMaxScriptSteps) return Failf("restls script: more than {} steps", kMaxScriptSteps);
    auto parsed = ParseStep(item, step);
    if (!parsed) return Fail(parsed.error());
    script->steps.push_back(*parsed);
    at = comma + 1;
  }
  return std::shared_ptr<const Script>(std::move(script));
}

// 0 can mark the end because a parsed length is at least kMinScriptLength.
size_t RecordShaper::Next() {
  if (!script_ || step_ >= script_->steps.size()) return 0;
  const ScriptStep& s = script_->steps[step_];
  if (++used_ == s.count) {
    ++step_;
    used_ = 0;
  }
  // The + 1 makes the upper end reachable: spread 50 adds 0 to 50, and spread 0 adds nothing.
  return s.length + static_cast<size_t>(utils::FastRandomBelow(s.spread + 1));
}

}  // namespace zelk::restls
