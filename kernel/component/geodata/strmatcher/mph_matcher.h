// MphMatcherGroup: the patterns of a GeoSite list behind one minimal-perfect-hash table. Full
// and Domain patterns become keys (a Domain pattern also as "." + pattern, for its
// subdomains); a domain is looked up once per dot and once whole, each lookup one rolling hash
// step per byte, one 64-bit hash and one text comparison, whatever the list's size. Keywords go
// to an Aho-Corasick automaton, regular expressions are tried one by one after that.
//
// A group is filled, built once, then only matched; every pattern has the identifier 1.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/geodata/strmatcher/ac_automaton.h"
#include "kernel/component/geodata/strmatcher/matchers.h"

namespace zelk::geodata::strmatcher {

// The multiplier of the rolling hash.
inline constexpr uint32_t PrimeRK = 16777619;

// The hash of a text built from its last byte to its first: h = h * PrimeRK + byte.
uint32_t reverseRollingHash(std::string_view text);

// A seeded 64-bit hash of bytes (the placement hash of the second-level table).
uint64_t memhashFallback(std::string_view p, uint64_t seed);

// Matches a text against patterns and names the ones that matched.
class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // The identifiers of the matching patterns; empty when none matches.
  virtual std::vector<uint32_t> Match(std::string_view text) const = 0;
};

class MphMatcherGroup final : public IndexMatcher {
 public:
  MphMatcherGroup();

  // Adds a pattern and returns its identifier; a regular expression that does not compile
  // fails with the compiler's message.
  Result<uint32_t> AddPattern(std::string_view pattern, Type kind);
  // Stores the keys of a lower-cased Full or Domain pattern.
  void AddFullOrDomainPattern(std::string_view pattern, Type kind);
  void Build();
  // Whether the text, whose reverse rolling hash is h, is a key.
  bool Lookup(uint32_t h, std::string_view text) const;
  std::vector<uint32_t> Match(std::string_view text) const override;

  // The keys, in the order of the build.
  const std::vector<std::string>& Rules() const { return rules_; }

 private:
  struct matcherEntry {
    MatcherPtr m;
    uint32_t id = 0;
  };

  std::unique_ptr<ACAutomaton> ac_;
  std::vector<matcherEntry> other_matchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0_mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1_mask_ = 0;
  uint32_t count_ = 1;
  // The keys and their hashes until the build.
  std::optional<std::unordered_map<std::string, uint32_t>> rule_map_;
};

}  // namespace zelk::geodata::strmatcher
