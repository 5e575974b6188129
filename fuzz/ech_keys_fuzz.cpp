// The ECH keys text reader (PEM "ECH KEYS" block of key records) over arbitrary text, and the
// record reader over the raw bytes. Checked: keys that load write back to a text that loads
// to the same keys; a record sequence that parses has consumed the input exactly.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/component/ech/keys.h"

namespace ech = zelk::ech;

namespace {

bool Same(const ech::ECHKeys& a, const ech::ECHKeys& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Config != b[i].Config || a[i].PrivateKey != b[i].PrivateKey || a[i].SendAsRetry) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto keys = ech::loadECHKey(text)) {
    auto again = ech::loadECHKey(ech::MarshalECHKeys(*keys));
    ZELK_FUZZ_CHECK(again.has_value() && Same(*again, *keys), "written keys load back the same");
  }
  if (auto records = ech::UnmarshalECHKeys(std::span(data, size))) {
    std::size_t total = 0;
    for (const auto& k : *records) total += 4 + k.Config.size() + k.PrivateKey.size();
    ZELK_FUZZ_CHECK(total == size, "the records cover the input");
  }
  return 0;
}
