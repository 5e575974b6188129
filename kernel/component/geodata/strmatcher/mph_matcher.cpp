/*
 * Finds whether a text meets one of many patterns, with full names and domains in a two-level
 * perfect hash table, keywords in an automaton and regular expressions in a list. AddPattern sorts
 * patterns into these stores, Build makes the tables, and Match tries the stores in that order. A
 * name's rolling hash picks a seed in level0_, and the second hash with that seed picks a slot in
 * level1_, which holds an index into rules_. Build runs once, after the last AddPattern, because
 * it gives up the map of collected names.
 */
#include "kernel/component/geodata/strmatcher/mph_matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kernel/component/trie/domain.h"

namespace zelk::geodata::strmatcher {
namespace {

// matchers_test.cpp works a one-byte hash by hand with m1, m2 and m3 as literals, so both have to
// change together.
constexpr uint64_t m1 = 0xEA38EC9079F01541ull;
constexpr uint64_t m2 = 0x2723A30D96DA1399ull;
constexpr uint64_t m3 = 0x83CF8EADF876D2D7ull;
constexpr uint64_t m4 = 0xDBCFC27B643DF693ull;
// The hash's key words; all 1 here, kept apart to show where they enter.
constexpr uint64_t k0 = 1, k1 = 1, k2 = 1, k3 = 1;

// memcpy allows any alignment, and the swap makes a big-endian machine read the same value. The
// 64-bit result can be shifted by 32 without loss.
uint64_t r4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

uint64_t r8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

uint64_t mix(uint64_t h) { return std::rotl(h * m1, 31) * m2; }

// P(v): 1 for v <= 1, else the smallest power of two above v.
size_t TableSize(size_t v) { return v <= 1 ? 1 : std::bit_floor(v) << 1; }

struct indexBucket {
  uint32_t n = 0;
  std::vector<uint32_t> vals;
};

}  // namespace

// Runs from the last byte to the first, so a byte put in front of a suffix costs one more step;
// Match uses this to hash the suffixes in a single pass. Overflow wraps modulo 2^32.
uint32_t reverseRollingHash(std::string_view text) {
  uint32_t h = 0;
  for (size_t i = text.size(); i-- > 0;) h = h * PrimeRK + static_cast<uint8_t>(text[i]);
  return h;
}

uint64_t memhashFallback(std::string_view bytes, uint64_t seed) {
  const char* p = bytes.data();
  size_t s = bytes.size();
  uint64_t h = seed + s * k0;
  for (;;) {
    if (s == 0) break;
    if (s <= 3) {
      const auto b = [&](size_t i) { return uint64_t{static_cast<uint8_t>(p[i])}; };
      // The indexes are 0, 0, 0 for one byte, 0, 1, 1 for two and 0, 1, 2 for three.
      h ^= b(0) ^ (b(s / 2) << 8) ^ (b(s - 1) << 16);
      h = mix(h);
      break;
    }
    if (s <= 8) {
      // The two reads overlap below 8 bytes: with s = 5 they cover bytes 0-3 and 1-4.
      h ^= r4(p) ^ (r4(p + s - 4) << 32);
      h = mix(h);
      break;
    }
    if (s <= 16) {
      h ^= r8(p);
      h = mix(h);
      h ^= r8(p + s - 8);
      h = mix(h);
      break;
    }
    if (s <= 32) {
      for (const char* w : {p, p + 8, p + s - 16, p + s - 8}) {
        h ^= r8(w);
        h = mix(h);
      }
      break;
    }
    uint64_t a1 = h, a2 = seed * k1, a3 = seed * k2, a4 = seed * k3;
    // At most 31 bytes remain for the branches above: 100 bytes take three blocks and leave 4.
    while (s >= 32) {
      a1 = std::rotl((a1 ^ r8(p)) * m1, 31) * m2;
      a2 = std::rotl((a2 ^ r8(p + 8)) * m2, 31) * m3;
      a3 = std::rotl((a3 ^ r8(p + 16)) * m3, 31) * m4;
      a4 = std::rotl((a4 ^ r8(p + 24)) * m4, 31) * m1;
      p += 32;
      s -= 32;
    }
    h = a1 ^ a2 ^ a3 ^ a4;
  }
  h ^= h >> 29;
  h *= m3;
  h ^= h >> 32;
  return h;
}

MphMatcherGroup::MphMatcherGroup() : rule_map_(std::in_place) {}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type kind) {
  switch (kind) {
    case Type::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, kind);
      break;
    case Type::Full:
    case Type::Domain:
      AddFullOrDomainPattern(trie::ToLowerUnicode(pattern), kind);
      break;
    case Type::Regex: {
      auto m = New(Type::Regex, pattern);
      if (!m) return Fail(m.error());
      other_matchers_.push_back({std::move(*m), count_});
      break;
    }
  }
  return count_;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type kind) {
  if (kind != Type::Full && kind != Type::Domain) return;
  const uint32_t h = reverseRollingHash(pattern);
  if (kind == Type::Domain) {
    std::string dotted = ".";
    dotted += pattern;
    // h already covers the pattern, so the dot in front takes one step. A key that is present
    // stays as it is.
    rule_map_->try_emplace(std::move(dotted), h * PrimeRK + '.');
  }
  rule_map_->try_emplace(std::string(pattern), h);
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  auto& keys = *rule_map_;
  // Lookup indexes the tables without a check for emptiness, so there has to be at least one rule.
  if (keys.empty()) keys.try_emplace("empty___", reverseRollingHash("empty___"));
  const size_t n = keys.size();
  // Powers of two let a mask stand for the modulo. With 7500 keys the sizes are TableSize(1875) =
  // 2048 and TableSize(7500) = 8192.
  level0_.assign(TableSize(n / 4), 0);
  level0_mask_ = static_cast<uint32_t>(level0_.size() - 1);
  level1_.assign(TableSize(n), 0);
  level1_mask_ = static_cast<uint32_t>(level1_.size() - 1);

  std::vector<std::vector<uint32_t>> sparse(level0_.size());
  rules_.reserve(n);
  for (auto& [key, hash] : keys) {
    sparse[hash & level0_mask_].push_back(static_cast<uint32_t>(rules_.size()));
    rules_.push_back(key);
  }
  rule_map_.reset();

  std::vector<indexBucket> buckets;
  for (uint32_t b = 0; b < sparse.size(); ++b) {
    if (!sparse[b].empty()) buckets.push_back({b, std::move(sparse[b])});
  }
  // The fullest buckets go first, while the second level is emptiest.
  std::sort(buckets.begin(), buckets.end(),
            [](const indexBucket& a, const indexBucket& b) { return a.vals.size() > b.vals.size(); });

  std::vector<bool> occupied(level1_.size(), false);
  std::vector<uint32_t> taken;
  for (const indexBucket& bucket : buckets) {
    uint32_t seed = 0;
    // Tries seeds from 0 until all keys of the bucket land in free slots. Slots are marked at
    // once, so two keys of the same bucket that meet also count as a clash. The keys come from a
    // map and are distinct; equal ones would clash under every seed.
    for (;;) {
      taken.clear();
      bool placed = true;
      for (uint32_t i : bucket.vals) {
        const auto slot = static_cast<uint32_t>(memhashFallback(rules_[i], seed) & level1_mask_);
        if (occupied[slot]) {
          placed = false;
          break;
        }
        occupied[slot] = true;
        taken.push_back(slot);
        level1_[slot] = i;
      }
      if (placed) break;
      for (uint32_t slot : taken) occupied[slot] = false;
      ++seed;
    }
    level0_[bucket.n] = seed;
  }
}

bool MphMatcherGroup::Lookup(uint32_t h, std::string_view text) const {
  const uint32_t seed = level0_[h & level0_mask_];
  const auto slot = static_cast<uint32_t>(memhashFallback(text, seed) & level1_mask_);
  // Any text ends up at some slot, so only this comparison tells a key from a stranger.
  return rules_[level1_[slot]] == text;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view text) const {
  uint32_t h = 0;
  for (size_t i = text.size(); i-- > 0;) {
    h = h * PrimeRK + static_cast<uint8_t>(text[i]);
    // For b.a.test the dot at 3 looks up .test, then the dot at 1 looks up .a.test, the key stored
    // for the domain a.test.
    if (text[i] == '.' && Lookup(h, text.substr(i))) return {1};
  }
  if (Lookup(h, text)) return {1};
  if (ac_ && ac_->Match(text)) return {1};
  for (const matcherEntry& e : other_matchers_) {
    if (e.m->Match(text)) return {e.id};
  }
  return {};
}

}  // namespace zelk::geodata::strmatcher
