// The binary domain-set reader over arbitrary bytes (the form rule-set files embed). Checked:
// a set that reads writes back exactly the bytes it was read from and leaves the rest of the
// input unread; lookups and enumeration on it stay inside its arrays and end; and every
// enumerated key of plain lower-case letters, digits, "-" and "." is a member.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/component/trie/domain_set.h"

namespace trie = zelk::trie;

namespace {

bool Plain(const std::string& key) {
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  trie::MemorySource source(input);
  auto set = trie::ReadDomainSetBin(source);
  if (!set) {
    ZELK_FUZZ_CHECK(!set.error().Message().empty(), "a refused form says why");
    return 0;
  }
  const size_t consumed = size - source.Rest().size();
  std::string written;
  trie::StringSink sink(written);
  ZELK_FUZZ_CHECK((*set)->WriteBin(sink).has_value(), "writing to memory succeeds");
  ZELK_FUZZ_CHECK(written == input.substr(0, consumed), "the binary form round-trips");

  // Names from the bytes after the set, and a few fixed ones.
  const std::string_view rest = input.substr(consumed);
  for (std::string_view name : {rest, std::string_view("a.b"), std::string_view("x.y.z.com"),
                                std::string_view("Example.COM"), std::string_view("")}) {
    (void)(*set)->Has(name);
  }
  int keys = 0;
  (*set)->Keys([&](const std::string& key) {
    if (Plain(key)) {
      ZELK_FUZZ_CHECK((*set)->Has(trie::ReverseDomain(key)), "an enumerated key is a member");
    }
    return ++keys < 2000;
  });
  return 0;
}
