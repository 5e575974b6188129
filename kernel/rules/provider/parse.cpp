#include "kernel/rules/provider/parse.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "kernel/common/pool/alloc.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/scalar.h"
#include "kernel/common/utils/text.h"
#include "kernel/rules/provider/mrs.h"

namespace zelk::rules::provider {
namespace {

// The lists a YAML rule-set document may carry its entries in.
struct RulePayload {
  std::vector<std::string> Payload;
  std::vector<std::string> Rules;

  static constexpr std::string_view kTypeName = "RulePayload";
  static constexpr auto kFields =
      structure::Fields(structure::Field("payload", &RulePayload::Payload, structure::kOmitEmpty),
                        structure::Field("rules", &RulePayload::Rules, structure::kOmitEmpty));
};

// The YAML placeholder item that makes a lone key line decode as a non-empty list.
constexpr std::string_view kProbeItem = "  - ''";

std::optional<RulePayload> DecodeRulePayload(std::string_view text) {
  auto doc = structure::ParseYaml(text);
  if (!doc) return std::nullopt;
  RulePayload out;
  static const structure::Decoder decoder({.Lenient = true});
  if (!decoder.Decode(*doc, &out)) return std::nullopt;
  return out;
}

// Words a plain YAML scalar may resolve to as something other than its own text.
bool IsNonTextPlainScalar(std::string_view s) {
  static constexpr std::string_view kWords[] = {"~",   "null", "true", "false", "yes",   "no",    "on",
                                                "off", "y",    "n",    ".inf",  "-.inf", "+.inf", ".nan"};
  for (std::string_view w : kWords) {
    if (s.size() == w.size() && structure::EqualFold(s, w)) return true;
  }
  // Numbers (and anything the decoder might read as one) keep the full decoder.
  return s.find_first_not_of("0123456789+-._eExXoObBaAcCdDfF") == std::string_view::npos;
}

// The entry of an item line such as `  - a.test`, `- 'a.test'` or `- "a.test"` when the line
// is that simple, so that a large list does not go through the YAML decoder line by line. Any
// other line returns nothing and takes the decoder's road.
std::optional<std::string_view> SimpleItem(std::string_view trimmed) {
  if (trimmed.size() < 3 || trimmed[0] != '-' || trimmed[1] != ' ') return std::nullopt;
  std::string_view v = trimmed.substr(2);
  v.remove_prefix(std::min(v.find_first_not_of(' '), v.size()));
  if (v.empty()) return std::nullopt;
  const char q = v.front();
  if (q == '\'' || q == '"') {
    if (v.size() < 2 || v.back() != q) return std::nullopt;
    std::string_view inner = v.substr(1, v.size() - 2);
    if (inner.find(q) != std::string_view::npos) return std::nullopt;
    if (q == '"' && inner.find('\\') != std::string_view::npos) return std::nullopt;
    return inner;
  }
  static constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._+/:,=-";
  if (v.find_first_not_of(kPlain) != std::string_view::npos) return std::nullopt;
  if (!std::isalnum(static_cast<unsigned char>(q)) && q != '+' && q != '.' && q != '/') {
    return std::nullopt;
  }
  if (v.back() == ':' || IsNonTextPlainScalar(v)) return std::nullopt;
  return v;
}

using utils::TrimSpace;

// Calls `line` for every line of the content, each with its line break when it has one,
// until it answers false.
template <class F>
void ForEachLine(std::string_view content, F&& line) {
  while (!content.empty()) {
    const size_t end = content.find('\n');
    const size_t len = end == std::string_view::npos ? content.size() : end + 1;
    if (!line(content.substr(0, len))) return;
    content.remove_prefix(len);
  }
}

// A pooled buffer that goes back emptied on every way out.
class PooledText {
 public:
  PooledText() : buf_(pool::GetBuffer()) { buf_->Reset(); }
  ~PooledText() {
    buf_->Reset();
    pool::PutBuffer(std::move(buf_));
  }
  PooledText(const PooledText&) = delete;
  PooledText& operator=(const PooledText&) = delete;

  void Append(std::string_view s) { buf_->Write(std::as_bytes(std::span(s.data(), s.size()))); }
  void Truncate(size_t n) { buf_->bytes().resize(n); }
  void Clear() { buf_->Reset(); }
  size_t Size() const { return buf_->bytes().size(); }
  std::string_view View() const { return {reinterpret_cast<const char*>(buf_->bytes().data()), buf_->bytes().size()}; }

 private:
  std::unique_ptr<pool::ByteBuffer> buf_;
};

void ParseText(std::string_view content, RuleStrategy& strategy) {
  ForEachLine(content, [&](std::string_view line) {
    const std::string_view entry = TrimSpace(line);
    if (entry.empty() || entry.starts_with("#") || entry.starts_with("//")) return true;
    strategy.Insert(entry);
    return true;
  });
}

Result<void> ParseYamlLines(std::string_view content, RuleStrategy& strategy) {
  PooledText buf;
  bool found = false;
  size_t header = 0;
  bool missingKey = false;
  ForEachLine(content, [&](std::string_view line) {
    const bool last = line.back() != '\n';
    const std::string_view trimmed = TrimSpace(line);
    if (!trimmed.empty() && !trimmed.starts_with("#")) {
      if (!found) {
        buf.Append(line);
        buf.Append(kProbeItem);
        auto probe = DecodeRulePayload(buf.View());
        if (probe && (!probe->Payload.empty() || !probe->Rules.empty())) {
          header = buf.Size() - kProbeItem.size();
          buf.Truncate(header);
          found = true;
        } else {
          buf.Clear();
        }
      } else if (auto simple = SimpleItem(trimmed)) {
        if (!simple->empty()) strategy.Insert(*simple);
      } else {
        buf.Append(line);
        if (auto item = DecodeRulePayload(buf.View())) {
          const std::string* entry = !item->Payload.empty() ? &item->Payload.front()
                                     : !item->Rules.empty() ? &item->Rules.front()
                                                            : nullptr;
          if (entry != nullptr && !entry->empty()) strategy.Insert(*entry);
        }
        buf.Truncate(header);
      }
    }
    if (last && !found) missingKey = true;
    return !missingKey;
  });
  if (missingKey) return Fail(Error("file must have a `payload` field"));
  return {};
}

}  // namespace

Result<RuleStrategyPtr> RulesParse(std::string_view content, RuleStrategyPtr strategy, cp::RuleFormat format) {
  if (!strategy) return Fail(Error("invalid format"));
  strategy->Reset();
  switch (format) {
    case cp::RuleFormat::MrsRule:
      return RulesMrsParse(content, std::move(strategy));
    case cp::RuleFormat::TextRule:
      ParseText(content, *strategy);
      break;
    case cp::RuleFormat::YamlRule:
      if (auto ok = ParseYamlLines(content, *strategy); !ok) return Fail(std::move(ok.error()));
      break;
    default:
      return Fail(Error("invalid format"));
  }
  strategy->FinishInsert();
  return strategy;
}

RuleStrategyPtr RulesParseInline(const std::vector<std::string>& payload, RuleStrategyPtr strategy) {
  if (!strategy) return strategy;
  strategy->Reset();
  for (const std::string& entry : payload) {
    if (!entry.empty()) strategy->Insert(entry);
  }
  strategy->FinishInsert();
  return strategy;
}

}  // namespace zelk::rules::provider
