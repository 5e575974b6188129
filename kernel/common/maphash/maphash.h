// Seeded 64-bit hashing of map keys. A seed is drawn once per table (MakeSeed) so that the
// bucket of a key cannot be predicted from outside; Comparable hashes a key's value under it:
// equal keys give equal hashes under one seed, another seed gives an unrelated hash.
//
// Keys hash as their value: texts by their characters, integers and enums by their bytes, IP
// addresses by their bytes (and IPv6 scope), pairs and tuples element by element, plain
// types without padding by their bytes. Other key types take part through an overload of
// MapHashWrite(Hasher&, const Key&) found by argument-dependent lookup.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace zelk::maphash {

// Never 0.
using Seed = uint64_t;

Seed MakeSeed();

namespace detail {

inline constexpr uint64_t kM0 = 0x9e3779b97f4a7c15ULL;  // 2^64 / golden ratio
inline constexpr uint64_t kM1 = 0xbf58476d1ce4e5b9ULL;
inline constexpr uint64_t kM2 = 0x94d049bb133111ebULL;
inline constexpr uint64_t kM3 = 0xd6e8feb86659fd93ULL;

// Full 64x64->128 product, halves folded: every input bit reaches every output bit.
inline uint64_t Mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t Load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t HashBytes(uint64_t seed, const void* data, size_t len) {
  auto p = static_cast<const unsigned char*>(data);
  size_t n = len;
  uint64_t h = Mix(seed ^ kM0, static_cast<uint64_t>(len) ^ kM1);
  while (n > 16) {
    h = Mix(Load64(p) ^ kM1, Load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {  // 8..16 bytes: two reads that may overlap
    a = Load64(p);
    b = Load64(p + n - 8);
  } else if (n >= 4) {
    a = Load32(p);
    b = Load32(p + n - 4);
  } else if (n > 0) {
    a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1];
  }
  h = Mix(a ^ kM2 ^ h, b ^ kM3);
  return Mix(h ^ kM0, seed ^ kM2);
}

}  // namespace detail

// Accumulates the parts of a composite key; each part's length is mixed in, so ("ab", "c")
// and ("a", "bc") differ.
class Hasher {
 public:
  explicit Hasher(Seed seed) : h_(seed) {}
  void Write(const void* data, size_t len) { h_ = detail::HashBytes(h_, data, len); }
  void WriteString(std::string_view s) { Write(s.data(), s.size()); }
  template <class I>
  requires std::integral<I> || std::is_enum_v<I>
  void WriteValue(I v) { Write(&v, sizeof v); }
  uint64_t Sum64() const { return h_; }

 private:
  uint64_t h_;
};

inline void MapHashWrite(Hasher& h, const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  h.Write(b.data(), b.size());
}
inline void MapHashWrite(Hasher& h, const boost::asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  h.Write(b.data(), b.size());
  h.WriteValue(a.scope_id());
}
inline void MapHashWrite(Hasher& h, const boost::asio::ip::address& a) {
  h.WriteValue(static_cast<uint8_t>(a.is_v4() ? 4 : 6));
  if (a.is_v4()) {
    MapHashWrite(h, a.to_v4());
  } else {
    MapHashWrite(h, a.to_v6());
  }
}

namespace detail {

template <class K>
void WritePart(Hasher& h, const K& key);

template <class Tuple, size_t... I>
void WriteTuple(Hasher& h, const Tuple& t, std::index_sequence<I...>) {
  (WritePart(h, std::get<I>(t)), ...);
}

template <class K>
concept TextKey = std::is_convertible_v<const K&, std::string_view>;

template <class K>
concept HasHook = requires(Hasher& h, const K& k) {
  MapHashWrite(h, k);
};

template <class K>
concept TupleKey = requires {
  std::tuple_size<K>::value;
};

template <class K>
void WritePart(Hasher& h, const K& key) {
  if constexpr (TextKey<K>) {
    h.WriteString(std::string_view(key));
  } else if constexpr (std::integral<K> || std::is_enum_v<K>) {
    h.WriteValue(key);
  } else if constexpr (HasHook<K>) {
    MapHashWrite(h, key);
  } else if constexpr (TupleKey<K>) {
    WriteTuple(h, key, std::make_index_sequence<std::tuple_size_v<K>>{});
  } else {
    static_assert(std::has_unique_object_representations_v<K>,
                  "maphash: give this key type a MapHashWrite(Hasher&, const K&) overload");
    h.Write(&key, sizeof key);
  }
}

}  // namespace detail

// The hash of the key's value under the seed.
template <class K>
uint64_t Comparable(Seed seed, const K& key) {
  if constexpr (detail::TextKey<K>) {
    const std::string_view s(key);
    return detail::HashBytes(seed, s.data(), s.size());
  } else if constexpr (std::integral<K> || std::is_enum_v<K>) {
    return detail::HashBytes(seed, &key, sizeof key);
  } else {
    Hasher h(seed);
    detail::WritePart(h, key);
    return h.Sum64();
  }
}

}  // namespace zelk::maphash
