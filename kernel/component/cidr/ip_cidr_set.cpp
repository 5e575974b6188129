#include "kernel/component/cidr/ip_cidr_set.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/endian/conversion.hpp>

namespace zelk::cidr {
namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kRangeBytes = 32;
// Ranges written per sink call.
constexpr size_t kWriteBatch = 128;
// A count is not trusted for more than this many ranges before they have arrived.
constexpr size_t kReserveLimit = 4096;

Uint128 MaxOf(bool v6) { return v6 ? ~Uint128{0} : Uint128{0xFFFFFFFFu}; }

Uint128 FromBytes16(const uint8_t* b) {
  Uint128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | b[i];
  return v;
}

void ToBytes16(Uint128 v, uint8_t* out) {
  for (int i = 15; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

// The 16-byte form: IPv4 as ::ffff:a.b.c.d.
void PutAddr(const IpRange& r, Uint128 value, uint8_t* out) {
  if (!r.V6) value |= Uint128{0xFFFF} << 32;
  ToBytes16(value, out);
}

IpKey FromWire(const uint8_t* b) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMapped.begin(), kMapped.end(), b)) {
    return {boost::endian::load_big_u32(b + 12), false};
  }
  return {FromBytes16(b), true};
}

IPAddr ToAddr(Uint128 value, bool v6) {
  if (!v6) return boost::asio::ip::address_v4(static_cast<uint32_t>(value));
  boost::asio::ip::address_v6::bytes_type bytes;
  ToBytes16(value, bytes.data());
  return boost::asio::ip::address_v6(bytes);
}

bool KeyBelow(const IpKey& k, const IpRange& r) { return k.V6 != r.V6 ? !k.V6 : k.Value < r.First; }

// Number of trailing zero bits, 128 for zero.
int TrailingZeros(Uint128 v) {
  if (v == 0) return 128;
  const auto lo = static_cast<uint64_t>(v);
  if (lo != 0) return __builtin_ctzll(lo);
  return 64 + __builtin_ctzll(static_cast<uint64_t>(v >> 64));
}

constexpr size_t kNone = SIZE_MAX;
// IPv4 firsts per block of the two-step search: 32 of them fill two cache lines.
constexpr size_t kBlock = 32;

// The index of the last value not above v in an ascending array, or kNone. Branch-free
// halving: the loads do not wait on comparisons.
template <class T>
size_t LastNotAbove(std::span<const T> sorted, T v) {
  if (sorted.empty() || sorted[0] > v) return kNone;
  const T* base = sorted.data();
  size_t n = sorted.size();
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half] <= v ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - sorted.data());
}

}  // namespace

IPAddr IpRange::FirstAddr() const { return ToAddr(First, V6); }
IPAddr IpRange::LastAddr() const { return ToAddr(Last, V6); }

IpKey IpKey::Of(const IPAddr& ip) {
  if (ip.is_v4()) return {ip.to_v4().to_uint(), false};
  // to_bytes leaves the scope id (the zone) out.
  return {FromBytes16(ip.to_v6().to_bytes().data()), true};
}

bool IpRangeSet::Contains(const IPAddr& ip) const {
  const IpKey key = IpKey::Of(ip);
  // The first range that starts above the address; the one before it is the only candidate.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), key, KeyBelow);
  if (it == ranges_.begin()) return false;
  --it;
  return it->V6 == key.V6 && key.Value <= it->Last;
}

Result<void> IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto prefix = ParsePrefix(text);
  if (!prefix) return Fail(prefix.error());
  return AddIpCidr(*prefix);
}

Result<void> IpCidrSet::AddIpCidr(const IpPrefix& prefix) {
  if (!prefix.IsValid()) return Failf("not valid ipcidr range: {}", prefix.String());
  const IpKey key = IpKey::Of(prefix.Addr);
  const int hostBits = prefix.Width() - prefix.Bits;
  const Uint128 hostMask = hostBits == 0 ? 0 : (MaxOf(key.V6) >> (prefix.Width() - hostBits));
  indexed_ = false;
  rr_.push_back({key.Value & ~hostMask & MaxOf(key.V6), (key.Value | hostMask) & MaxOf(key.V6), key.V6});
  return {};
}

Result<void> IpCidrSet::Merge() {
  std::sort(rr_.begin(), rr_.end(), [](const IpRange& a, const IpRange& b) {
    if (a.V6 != b.V6) return !a.V6;
    return a.First < b.First;
  });
  size_t out = 0;
  for (size_t i = 0; i < rr_.size(); ++i) {
    const IpRange& r = rr_[i];
    if (out > 0) {
      IpRange& last = rr_[out - 1];
      // Overlapping or touching ranges of one family become one.
      if (last.V6 == r.V6 && (last.Last == MaxOf(r.V6) || r.First <= last.Last + 1)) {
        last.Last = std::max(last.Last, r.Last);
        continue;
      }
    }
    rr_[out++] = r;
  }
  rr_.resize(out);
  rr_.shrink_to_fit();
  Index();
  return {};
}

void IpCidrSet::Index() {
  v4_first_.clear();
  v4_last_.clear();
  v6_first_.clear();
  for (const IpRange& r : rr_) {
    if (r.V6) {
      v6_first_.push_back(r.First);
    } else {
      v4_first_.push_back(static_cast<uint32_t>(r.First));
      v4_last_.push_back(static_cast<uint32_t>(r.Last));
    }
  }
  v4_first_.shrink_to_fit();
  v4_last_.shrink_to_fit();
  v6_first_.shrink_to_fit();
  v4_top_.clear();
  for (size_t i = 0; i < v4_first_.size(); i += kBlock) v4_top_.push_back(v4_first_[i]);
  v4_top_.shrink_to_fit();
  indexed_ = true;
}

bool IpCidrSet::IsMerged() const {
  for (size_t i = 1; i < rr_.size(); ++i) {
    const IpRange& a = rr_[i - 1];
    const IpRange& b = rr_[i];
    if (a.V6 == b.V6 ? (a.Last == MaxOf(a.V6) || b.First <= a.Last + 1) : a.V6) return false;
  }
  return true;
}

bool IpCidrSet::IsContain(const IPAddr& ip) const {
  // Before a merge the ranges are in no order; the answer is as meaningless as the order.
  if (!indexed_) return ToIPSet().Contains(ip);
  const IpKey key = IpKey::Of(ip);
  if (!key.V6) {
    const auto v = static_cast<uint32_t>(key.Value);
    const size_t block = LastNotAbove(std::span<const uint32_t>(v4_top_), v);
    if (block == kNone) return false;
    const size_t start = block * kBlock;
    const auto firsts = std::span<const uint32_t>(v4_first_).subspan(start, std::min(kBlock, v4_first_.size() - start));
    const size_t i = start + LastNotAbove(firsts, v);
    return v <= v4_last_[i];
  }
  const size_t i = LastNotAbove(std::span<const Uint128>(v6_first_), key.Value);
  return i != kNone && key.Value <= rr_[v4_first_.size() + i].Last;
}

bool IpCidrSet::IsContainForString(std::string_view text) const {
  const auto ip = netio::ParseIP(text);
  return ip.has_value() && IsContain(*ip);
}

void IpCidrSet::Foreach(const std::function<bool(const IpPrefix&)>& visit) const {
  for (const IpRange& r : rr_) {
    const int width = r.V6 ? 128 : 32;
    Uint128 cur = r.First;
    for (;;) {
      // The largest block aligned at cur that does not pass the range's end.
      int host = std::min(TrailingZeros(cur), width);
      while (host > 0) {
        const Uint128 span = host == 128 ? ~Uint128{0} : ((Uint128{1} << host) - 1);
        if (r.Last - cur >= span) break;
        --host;
      }
      if (!visit(IpPrefix{ToAddr(cur, r.V6), width - host})) return;
      const Uint128 end = host == 128 ? ~Uint128{0} : cur + ((Uint128{1} << host) - 1);
      if (end >= r.Last) break;
      cur = end + 1;
    }
  }
}

Result<void> IpCidrSet::WriteBin(trie::ByteSink& sink) const {
  std::array<uint8_t, 9> head;
  head[0] = kVersion;
  boost::endian::store_big_s64(head.data() + 1, static_cast<int64_t>(rr_.size()));
  if (auto ok = sink.Write(head); !ok) return ok;
  std::array<uint8_t, kRangeBytes * kWriteBatch> chunk;
  for (size_t i = 0; i < rr_.size();) {
    size_t n = 0;
    for (; n < kWriteBatch && i < rr_.size(); ++n, ++i) {
      PutAddr(rr_[i], rr_[i].First, chunk.data() + kRangeBytes * n);
      PutAddr(rr_[i], rr_[i].Last, chunk.data() + kRangeBytes * n + 16);
    }
    if (auto ok = sink.Write(std::span(chunk.data(), kRangeBytes * n)); !ok) return ok;
  }
  return {};
}

Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(trie::ByteSource& source) {
  std::array<uint8_t, 1> version;
  if (auto ok = source.ReadFull(version); !ok) return Fail(ok.error());
  if (version[0] != kVersion) return Fail(Error("version is invalid"));
  std::array<uint8_t, 8> count;
  if (auto ok = source.ReadFull(count); !ok) return Fail(ok.error());
  const int64_t n = boost::endian::load_big_s64(count.data());
  if (n <= 0) return Fail(Error("length is invalid"));
  auto set = std::make_unique<IpCidrSet>();
  // A forged count must not reserve memory that the data never fills: the vector grows as
  // ranges arrive, and a short source fails on its read.
  set->rr_.reserve(std::min(static_cast<uint64_t>(n), uint64_t{kReserveLimit}));
  std::array<uint8_t, 16> first, last;
  for (int64_t i = 0; i < n; ++i) {
    if (auto ok = source.ReadFull(first); !ok) return Fail(ok.error());
    if (auto ok = source.ReadFull(last); !ok) return Fail(ok.error());
    const IpKey a = FromWire(first.data());
    const IpKey b = FromWire(last.data());
    // A range has one family; a pair across families is no range at all.
    if (a.V6 != b.V6) return Failf("ip range {} mixes IPv4 and IPv6", i);
    // First above last holds no address, and enumerating it would not end.
    if (a.Value > b.Value) return Failf("ip range {} ends before it starts", i);
    const IpRange r{a.Value, b.Value, a.V6};
    set->rr_.push_back(r);
  }
  // IPv4-mapped IPv6 ranges come back as IPv4 and may then be out of order; a binary search
  // over them would miss members, so such a list is merged again.
  if (set->IsMerged()) {
    set->Index();
  } else {
    (void)set->Merge();
  }
  return set;
}

}  // namespace zelk::cidr
