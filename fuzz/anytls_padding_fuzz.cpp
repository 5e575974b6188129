// AnyTLS padding scheme texts from a peer (the server's scheme update) or a configuration.
// Checked: a text is accepted exactly when it holds a "stop" line whose value is a decimal
// number; every size drawn for an accepted scheme is the check mark or lies in 1..65535; the
// text map reads its own output back unchanged.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/transport/anytls/padding.h"

namespace zelk::anytls {
namespace {

bool ModelAccepts(std::string_view text) {
  const auto m = StringMapFromBytes(text);
  const auto stop = m.find("stop");
  if (stop == m.end() || stop->second.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(stop->second.data(), stop->second.data() + stop->second.size(), v);
  return ec == std::errc() && end == stop->second.data() + stop->second.size();
}

void Run(std::string_view text) {
  auto p = NewPaddingFactory(text);
  ZELK_FUZZ_CHECK(bool(p) == ModelAccepts(text), "the scheme is accepted exactly when stop is a number");
  const auto m = StringMapFromBytes(text);
  bool plain = true;
  for (const auto& [k, v] : m)
    plain = plain && k.find_first_of("\n=") == std::string::npos && v.find('\n') == std::string::npos;
  if (plain) ZELK_FUZZ_CHECK(StringMapFromBytes(ToBytes(m)) == m, "the map reads its own text back");
  if (!p) return;
  ZELK_FUZZ_CHECK(p->RawScheme == text, "the raw scheme is kept as given");
  for (uint32_t pkt = 0; pkt < 12; ++pkt) {
    for (int64_t size : p->GenerateRecordPayloadSizes(pkt)) {
      ZELK_FUZZ_CHECK(size == kCheckMark || (size >= 1 && size <= kMaxRecordSize), "sizes fit a frame");
    }
  }
}

}  // namespace
}  // namespace zelk::anytls

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::anytls::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
