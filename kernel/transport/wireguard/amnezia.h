// AmneziaWG's changes to WireGuard's wire format as a client meets them: special packets
// (written in a small tag language) and junk datagrams before each handshake initiation,
// random prefixes of a set size on each kind of message, and message types of its own, each
// one value or a range that every message draws its type from. The receiving side strips the
// prefix and restores WireGuard's own type. Free of state; the device keeps the counters.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::transport::wireguard {

// A message type of its own: lo == hi for a single value.
struct TypeRange {
  uint32_t lo = 0, hi = 0;
  bool Contains(uint32_t t) const { return t >= lo && t <= hi; }
  bool Overlaps(const TypeRange& o) const { return lo <= o.hi && o.lo <= hi; }
  // A uniformly drawn type, from two random words.
  uint32_t Pick(uint64_t random) const { return lo + static_cast<uint32_t>(random % (uint64_t{hi} - lo + 1)); }
};

// "7" or "100-2000"; empty text gives the fallback. "amnezia-wg-option: invalid message type %s".
Result<TypeRange> ParseTypeRange(std::string_view text, uint32_t fallback);

// One special packet, a sequence of tags: <b 0xHEX> bytes as given, <c> a 32-bit counter and
// <t> the Unix time in seconds (both big-endian), <r N> N random bytes, <rc N> N random ASCII
// letters, <rd N> N random digits.
class SpecialPacket {
 public:
  static constexpr size_t kMaxSize = 65507;  // one UDP datagram
  // "amnezia-wg-option: invalid special packet: %s".
  static Result<SpecialPacket> Parse(std::string_view text);
  size_t Size() const { return size_; }
  // random supplies the random runs (filled by the caller's random source).
  std::vector<uint8_t> Render(uint32_t counter, uint32_t unixTime, void (*random)(std::span<uint8_t>)) const;

 private:
  enum class Kind : uint8_t { bytes, counter, time, random, letters, digits };
  struct Part {
    Kind kind;
    std::vector<uint8_t> fixed;  // bytes
    size_t n = 0;                // random, letters, digits
  };
  std::vector<Part> parts_;
  size_t size_ = 0;
};

struct Obfuscation {
  int jc = 0, jmin = 0, jmax = 0;         // junk datagrams before an initiation, and their sizes
  size_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;  // prefixes of initiations, responses, cookie replies, transport messages
  TypeRange h1{1, 1}, h2{2, 2}, h3{3, 3}, h4{4, 4};
  std::vector<SpecialPacket> special;  // i1 to i5, those set, sent first and in order

  // The prefix size and type range of a WireGuard message type (1 to 4).
  size_t Prefix(uint32_t type) const;
  const TypeRange& Range(uint32_t type) const;
};

// Sizes within a datagram and four disjoint type ranges.
Result<void> Validate(const Obfuscation& o);

// A received message: m narrowed past its prefix to the WireGuard message, whose type field
// still holds the sender's value (the handshake MACs cover it); WireGuard's type of it, or 0
// for what is not one of the peer's messages.
uint32_t Deobfuscate(const Obfuscation& o, std::span<uint8_t>& m);

}  // namespace zelk::transport::wireguard
