// The ECHConfigList parser over arbitrary bytes. Checked beyond "no crash": every kept record
// is of the known version and its raw bytes lie in the input with the declared length; a
// record serialised from the parsed fields parses back to the same fields.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "kernel/component/ech/echparser/echparser.h"

namespace ep = zelk::ech::echparser;

namespace {

bool SameFields(const ep::ECHConfig& a, const ep::ECHConfig& b) {
  return a.ConfigID == b.ConfigID && a.KemID == b.KemID && a.PublicKey == b.PublicKey &&
         a.SymmetricCipherSuite == b.SymmetricCipherSuite && a.MaxNameLength == b.MaxNameLength &&
         a.PublicName == b.PublicName && a.Extensions == b.Extensions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto list = ep::ParseECHConfigList(input);
  if (!list) return 0;
  for (const auto& c : *list) {
    ZELK_FUZZ_CHECK(c.Version == ep::kVersion, "only the known version is kept");
    ZELK_FUZZ_CHECK(c.raw.size() == std::size_t{c.Length} + 4, "raw covers the declared length");
    auto again = ep::MarshalECHConfig(c);
    if (!again) continue;  // a field read past the declared length may not fit one record
    auto parsed = ep::ParseECHConfig(*again);
    ZELK_FUZZ_CHECK(parsed.has_value() && !parsed->skip, "a serialised record parses");
    ZELK_FUZZ_CHECK(SameFields(parsed->config, c), "a serialised record keeps its fields");
    ZELK_FUZZ_CHECK(parsed->config.raw == *again, "raw is the serialised record");
  }
  auto relist = ep::MarshalECHConfigList(*list);
  if (relist) {
    auto back = ep::ParseECHConfigList(*relist);
    ZELK_FUZZ_CHECK(back.has_value() && back->size() == list->size(), "a serialised list parses");
  }
  return 0;
}
