// ACAutomaton: the keyword patterns of a GeoSite list in one Aho-Corasick automaton, so that a
// domain is tested against all of them with one table step per byte. Text is read from its
// last byte to its first, so patterns are stored reversed. Bytes are folded into 53 classes
// (letters without case, the punctuation of host names, digits); a byte without a class of its
// own counts as "a".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kernel/component/geodata/strmatcher/matchers.h"

namespace zelk::geodata::strmatcher {

inline constexpr size_t kCharClasses = 53;

// The class of a byte: "a"-"z" and "A"-"Z" 0-25, then ! $ & ' ( ) * + , ; = : % - . _ ~ 26-42,
// "0"-"9" 43-52; every other byte 0.
uint8_t charClass(uint8_t byte);

class ACAutomaton {
 public:
  struct Edge {
    bool edgeType = false;  // true: added by a pattern; false: filled in by Build
    uint32_t nextNode = 0;  // 0 is the root
  };
  struct MatchType {
    Type matchType = Type::Full;
    bool exist = false;
  };
  using Node = std::array<Edge, kCharClasses>;

  ACAutomaton();
  // Adds a pattern of the kind (Substr in the groups; Domain also ends at the "." before it).
  void Add(std::string_view pattern, Type kind);
  // Fills the failure links and edges; after it only Match is called.
  void Build();
  bool Match(std::string_view text) const;

 private:
  std::vector<Node> trie_;
  std::vector<uint32_t> fail_;
  std::vector<MatchType> exists_;
  uint32_t count_ = 0;  // the highest node number in use
};

}  // namespace zelk::geodata::strmatcher
