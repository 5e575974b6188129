/*
 * Cuts a rule line at its commas and sorts the items into keyword, payload, target and parameters.
 * Items does the cutting in its constructor and hands out views into the line, not into itself, so
 * they stay valid after it is gone. ParseRulePayload then picks one of three layouts by keyword:
 * MATCH, the keywords whose payload may hold commas, and the rest. It reports no errors: an item
 * the line lacks leaves its part empty.
 */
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

// Expects the keyword in upper case already, as the comparison is exact.
bool payloadMayHoldCommas(std::string_view keyword) {
  static constexpr std::array<std::string_view, 7> kKeywords = {
      "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  return std::find(kKeywords.begin(), kKeywords.end(), keyword) != kKeywords.end();
}

// The items between the commas of a line, trimmed of spaces. Most lines have at most five
// (keyword, payload, target and two parameters): those need no allocation.
class Items {
 public:
  explicit Items(std::string_view line) {
    size_t begin = 0;
    // Runs one step past the end so that the last item is pushed too; an empty line thus yields
    // one empty item, which keeps items[0] and back() valid.
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == ',') {
        push(trimSpaces(line.substr(begin, i - begin)));
        begin = i + 1;
      }
    }
  }
  size_t size() const { return size_; }
  std::string_view operator[](size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }
  std::string_view back() const { return (*this)[size_ - 1]; }

  std::string join(size_t begin, size_t end) const {
    std::string out;
    out.reserve(joinedSize(begin, end));
    for (size_t i = begin; i < end; ++i) {
      if (i > begin) out += ',';
      out += (*this)[i];
    }
    return out;
  }

 private:
  size_t joinedSize(size_t begin, size_t end) const {
    // One comma fewer than items; the test keeps an empty span from wrapping the unsigned
    // subtraction.
    size_t n = end > begin ? end - begin - 1 : 0;
    for (size_t i = begin; i < end; ++i) n += (*this)[i].size();
    return n;
  }
  void push(std::string_view item) {
    if (size_ < inline_.size()) {
      inline_[size_] = item;
    } else {
      more_.push_back(item);
    }
    ++size_;
  }
  std::array<std::string_view, 5> inline_{};
  std::vector<std::string_view> more_;
  size_t size_ = 0;
};

}  // namespace

RuleLineParts ParseRulePayload(std::string_view line, bool needTarget) {
  const Items items(line);
  RuleLineParts out;
  out.Keyword = UpperASCII(items[0]);
  if (items.size() < 2) return out;
  if (out.Keyword == "MATCH") {
    out.Target = items[1];
    return out;
  }
  if (payloadMayHoldCommas(out.Keyword)) {
    if (needTarget) out.Target = items.back();
    // One past the last payload item. For SUB-RULE,T with a target, end is 1 and joining nothing
    // gives an empty payload.
    const size_t end = needTarget ? items.size() - 1 : items.size();
    // One item is the line's own text; only a payload of several is joined anew.
    if (end - 1 == 1) {
      out.SetPayload(items[1]);
    } else {
      out.SetJoinedPayload(items.join(1, end));
    }
    return out;
  }
  out.SetPayload(items[1]);
  size_t paramsFrom = 2;
  if (needTarget) {
    if (items.size() > 2) out.Target = items[2];
    paramsFrom = 3;
  }
  for (size_t i = paramsFrom; i < items.size(); ++i) out.Params.emplace_back(items[i]);
  return out;
}

}  // namespace zelk::rules::common
