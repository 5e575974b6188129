// The IP CIDR set reader over arbitrary bytes (the form ipcidr rule-set files embed). Checked:
// a set that reads leaves the rest of the input unread and is in merged order; its binary
// form reads back to the same ranges; enumerated prefixes are members and lookups of
// addresses taken from the input agree with a scan of the ranges.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/component/cidr/ip_cidr_set.h"

namespace cidr = zelk::cidr;
namespace trie = zelk::trie;

namespace {

bool Scan(const cidr::IpCidrSet& set, const cidr::IPAddr& ip) {
  const cidr::IpKey key = cidr::IpKey::Of(ip);
  for (const auto& r : set.Ranges()) {
    if (r.V6 == key.V6 && r.First <= key.Value && key.Value <= r.Last) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  trie::MemorySource source(input);
  auto set = cidr::ReadIpCidrSet(source);
  if (!set) {
    ZELK_FUZZ_CHECK(!set.error().Message().empty(), "a refused form says why");
    return 0;
  }
  ZELK_FUZZ_CHECK(size - source.Rest().size() <= size, "the reader stays inside its input");
  const auto& rr = (*set)->Ranges();
  for (size_t i = 1; i < rr.size(); ++i) {
    ZELK_FUZZ_CHECK(rr[i - 1].V6 < rr[i].V6 || (rr[i - 1].V6 == rr[i].V6 && rr[i - 1].Last < rr[i].First),
                    "read ranges are sorted and disjoint");
  }

  std::string written;
  trie::StringSink sink(written);
  ZELK_FUZZ_CHECK((*set)->WriteBin(sink).has_value(), "writing to memory succeeds");
  trie::MemorySource again(written);
  auto reread = cidr::ReadIpCidrSet(again);
  ZELK_FUZZ_CHECK(reread.has_value(), "a written set reads back");
  ZELK_FUZZ_CHECK(std::equal(rr.begin(), rr.end(), (*reread)->Ranges().begin(), (*reread)->Ranges().end()),
                  "the binary form round-trips");

  int prefixes = 0;
  (*set)->Foreach([&](const cidr::IpPrefix& p) {
    ZELK_FUZZ_CHECK(p.IsValid(), "enumerated prefixes are valid");
    ZELK_FUZZ_CHECK((*set)->IsContain(p.Addr), "an enumerated prefix is a member");
    return ++prefixes < 2000;
  });

  // Addresses from the bytes after the set.
  std::string_view rest(reinterpret_cast<const char*>(source.Rest().data()), source.Rest().size());
  while (rest.size() >= 4) {
    const bool v6 = rest.size() >= 16 && (static_cast<uint8_t>(rest[0]) & 1);
    cidr::IPAddr ip;
    if (v6) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(rest.begin(), rest.begin() + 16, b.begin());
      ip = boost::asio::ip::address_v6(b);
      rest.remove_prefix(16);
    } else {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(rest.begin(), rest.begin() + 4, b.begin());
      ip = boost::asio::ip::address_v4(b);
      rest.remove_prefix(4);
    }
    ZELK_FUZZ_CHECK((*set)->IsContain(ip) == Scan(**set, ip), "lookup agrees with a scan");
  }
  return 0;
}
