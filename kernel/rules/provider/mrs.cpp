/*
 * Converts between a strategy and its compressed binary form. The reader takes the header field by
 * field from the decompressing stream, then hands the same stream, now standing at the body, to
 * FromMrs. The writer puts the header into a string, lets WriteMrs add the body and compresses the
 * whole, so both sides must keep the same field order.
 */
#include "kernel/rules/provider/mrs.h"

#include <array>

#include "kernel/rules/provider/zstd_source.h"

namespace zelk::rules::provider {
namespace {

// Works in unsigned so that the shifts are well defined; eight bytes ending in 1, 2 give 1 * 256 +
// 2 = 258, and eight 0xff bytes give -1.
int64_t GetBE64(const std::array<uint8_t, 8>& b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return static_cast<int64_t>(v);
}

void PutBE64(std::string& out, int64_t value) {
  auto v = static_cast<uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

Result<int64_t> ReadBE64(trie::ByteSource& source) {
  std::array<uint8_t, 8> raw;
  if (auto ok = source.ReadFull(raw); !ok) return Fail(std::move(ok.error()));
  return GetBE64(raw);
}

}  // namespace

Result<RuleStrategyPtr> RulesMrsParse(std::string_view content, RuleStrategyPtr strategy) {
  auto* mrs = dynamic_cast<MrsRuleStrategy*>(strategy.get());
  if (mrs == nullptr) return Fail(Error("invalid format"));
  auto source = ZstdSource::Open(content);
  if (!source) return Fail(std::move(source.error()));
  trie::ByteSource& in = **source;

  std::array<uint8_t, 4> magic;
  if (auto ok = in.ReadFull(magic); !ok) return Fail(std::move(ok.error()));
  if (std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) != kMrsMagic) {
    return Fail(Error("invalid MrsMagic bytes"));
  }
  std::array<uint8_t, 1> behavior;
  if (auto ok = in.ReadFull(behavior); !ok) return Fail(std::move(ok.error()));
  if (behavior[0] != cp::Byte(strategy->Behavior())) return Fail(Error("invalid behavior"));

  auto count = ReadBE64(in);
  if (!count) return Fail(std::move(count.error()));
  auto extra = ReadBE64(in);
  if (!extra) return Fail(std::move(extra.error()));
  // A negative length would pass the loop below without skipping anything, and the body would be
  // read from the wrong place.
  if (*extra < 0) return Fail(Error("length is invalid"));
  // Skipped through a small buffer: a huge stated length costs no memory.
  std::array<uint8_t, 4096> skip;
  for (int64_t left = *extra; left > 0;) {
    // The minimum keeps the last read from running into the body: a length of 5000 is read as 4096
    // and then 904 bytes.
    const auto n = static_cast<size_t>(std::min<int64_t>(left, skip.size()));
    if (auto ok = in.ReadFull(std::span(skip.data(), n)); !ok) {
      // Ending anywhere inside the stated length is a short read.
      if (ok.error().Is(ErrorKind::kEof)) return Fail(ErrUnexpectedEOF());
      return Fail(std::move(ok.error()));
    }
    left -= static_cast<int64_t>(n);
  }
  if (auto ok = mrs->FromMrs(in, *count); !ok) return Fail(std::move(ok.error()));
  return strategy;
}

Result<std::string> EncodeMrs(const RuleStrategy& strategy) {
  const auto* mrs = dynamic_cast<const MrsRuleStrategy*>(&strategy);
  if (mrs == nullptr) return Fail(Error("invalid format"));
  std::string plain(kMrsMagic);
  plain.push_back(static_cast<char>(cp::Byte(strategy.Behavior())));
  PutBE64(plain, strategy.Count());
  PutBE64(plain, 0);
  trie::StringSink sink(plain);
  if (auto ok = mrs->WriteMrs(sink); !ok) return Fail(std::move(ok.error()));
  return ZstdCompress(plain);
}

}  // namespace zelk::rules::provider
