// IpCidrSet: a set of IP address blocks for address rules, rule sets, GeoIP lists and the
// address filters of DNS and the sniffer. Prefixes are collected as ranges, merged once into
// sorted, disjoint, non-adjacent ranges, and then only read: membership is one binary search
// with no allocation, so any number of tasks query a merged set at once without a lock.
//
// IPv4 and IPv6 stay apart (every IPv4 address orders below every IPv6 one, and an IPv4-mapped
// IPv6 address is IPv6). The binary form, which rule-set files embed, stores the ranges:
//   version byte 1 | count N (signed 64-bit big-endian) | N x (first, last), 16 bytes each,
// IPv4 addresses written in their IPv4-mapped IPv6 form and read back as IPv4.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/api/rule.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/cidr/ip_prefix.h"
#include "kernel/component/trie/byte_io.h"

namespace zelk::cidr {

using Uint128 = unsigned __int128;

// Both ends belong to the range; both are of the range's family. IPv4 values use the low 32
// bits.
struct IpRange {
  Uint128 First = 0;
  Uint128 Last = 0;
  bool V6 = false;

  IPAddr FirstAddr() const;
  IPAddr LastAddr() const;
  friend bool operator==(const IpRange&, const IpRange&) = default;
};

// The key of an address in the set's order: family, then value; the zone of an IPv6 address
// is not part of it.
struct IpKey {
  Uint128 Value = 0;
  bool V6 = false;
  static IpKey Of(const IPAddr& ip);
};

// The ranges of a set as a read-only view over the set's own storage; valid while the set
// lives and is not changed.
class IpRangeSet {
 public:
  IpRangeSet() = default;
  explicit IpRangeSet(std::span<const IpRange> ranges) : ranges_(ranges) {}
  std::span<const IpRange> Ranges() const { return ranges_; }
  size_t Size() const { return ranges_.size(); }
  bool Contains(const IPAddr& ip) const;

 private:
  std::span<const IpRange> ranges_;
};

class IpCidrSet final : public api::IpMatcher {
 public:
  // Parses "address/length" and adds it; the parser's error is returned unchanged.
  Result<void> AddIpCidrForString(std::string_view text);
  // Adds the block of the prefix (host bits ignored: 10.1.2.3/8 adds 10.0.0.0/8);
  // "not valid ipcidr range: <prefix>" when the length does not fit the family.
  Result<void> AddIpCidr(const IpPrefix& prefix);
  // Sorts and joins the collected ranges. Adding after a merge needs another merge before the
  // set is queried.
  Result<void> Merge();

  // Membership in a merged set; the zone of an IPv6 address is ignored.
  bool IsContain(const IPAddr& ip) const;
  // False for a text that is not an address.
  bool IsContainForString(std::string_view text) const;
  bool MatchIp(const IPAddr& ip) const override { return !IsEmpty() && IsContain(ip); }
  bool IsEmpty() const { return rr_.empty(); }

  // The fewest prefixes covering each range, in order, until the visitor answers false.
  void Foreach(const std::function<bool(const IpPrefix&)>& visit) const;
  IpRangeSet ToIPSet() const { return IpRangeSet(rr_); }
  std::span<const IpRange> Ranges() const { return rr_; }

  // The binary form; the first write error is returned.
  Result<void> WriteBin(trie::ByteSink& sink) const;

 private:
  friend Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(trie::ByteSource& source);
  // Sorted, disjoint and not touching, as Merge leaves them.
  bool IsMerged() const;
  // The first addresses of the merged ranges per family, packed for the binary search.
  void Index();

  std::vector<IpRange> rr_;
  bool indexed_ = false;
  std::vector<uint32_t> v4_first_;  // rr_[0, v4_first_.size()) are the IPv4 ranges
  std::vector<uint32_t> v4_last_;
  std::vector<uint32_t> v4_top_;  // every kBlock-th of v4_first_: a first step that stays in cache
  std::vector<Uint128> v6_first_;
};

// Reads the binary form into a new set, leaving the source just after it. "version is
// invalid" for a first byte other than 1, "length is invalid" for a count that is not
// positive, "ip range <i> mixes IPv4 and IPv6" for a pair across families, "ip range <i> ends
// before it starts" for a last address below the first; a short source
// gives its read error. Ranges in merged order are taken as stored; a list out of that order
// (IPv4-mapped IPv6 ranges read back as IPv4 land among the IPv4 ones) is merged, so that
// membership stays right.
Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(trie::ByteSource& source);

// An absent set is empty and matches nothing.
inline bool IsEmpty(const IpCidrSet* set) { return set == nullptr || set->IsEmpty(); }
inline bool MatchIp(const IpCidrSet* set, const IPAddr& ip) { return set != nullptr && set->MatchIp(ip); }

}  // namespace zelk::cidr
