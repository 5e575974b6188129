/*
 * Tests a text against many patterns at once by walking a table of nodes from the text's last byte
 * to its first. Add lays each pattern down reversed, Build fills the missing edges breadth first,
 * and Match takes one edge per byte. trie_, fail_ and exists_ share the same node numbers and grow
 * together. Add calls have to come before Build, since Add would take a filled edge for a
 * pattern's own.
 */
#include "kernel/component/geodata/strmatcher/ac_automaton.h"

#include <deque>

namespace zelk::geodata::strmatcher {
namespace {

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 26; ++c) {
    t['a' + c] = static_cast<uint8_t>(c);
    t['A' + c] = static_cast<uint8_t>(c);
  }
  constexpr std::string_view kPunct = "!$&'()*+,;=:%-._~";
  for (size_t i = 0; i < kPunct.size(); ++i) t[static_cast<uint8_t>(kPunct[i])] = static_cast<uint8_t>(26 + i);
  for (int d = 0; d < 10; ++d) t['0' + d] = static_cast<uint8_t>(43 + d);
  return t;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

}  // namespace

uint8_t charClass(uint8_t byte) { return kClasses[byte]; }

ACAutomaton::ACAutomaton() : trie_(1), fail_(1, 0), exists_(1) {}

void ACAutomaton::Add(std::string_view pattern, Type kind) {
  uint32_t node = 0;
  auto step = [&](uint8_t byte) {
    const uint8_t c = kClasses[byte];
    if (trie_[node][c].nextNode == 0) {
      ++count_;
      if (trie_.size() < size_t{count_} + 1) {
        trie_.emplace_back();
        fail_.push_back(0);
        exists_.emplace_back();
      }
      // Indexed afresh, since emplace_back may have moved the nodes.
      trie_[node][c] = Edge{true, count_};
    }
    node = trie_[node][c].nextNode;
  };
  for (size_t i = pattern.size(); i-- > 0;) step(static_cast<uint8_t>(pattern[i]));
  if (kind == Type::Domain) {
    // The name itself ends here; its subdomains one "." further on.
    exists_[node] = {Type::Full, true};
    step('.');
  }
  exists_[node] = {kind, true};
}

void ACAutomaton::Build() {
  std::deque<Edge> queue;
  for (const Edge& e : trie_[0]) {
    if (e.nextNode != 0) queue.push_back(e);
  }
  while (!queue.empty()) {
    const uint32_t node = queue.front().nextNode;
    queue.pop_front();
    for (size_t c = 0; c < kCharClasses; ++c) {
      // The failure node is nearer the root, so its row is already complete.
      const uint32_t viaFail = trie_[fail_[node]][c].nextNode;
      if (trie_[node][c].nextNode != 0) {
        fail_[trie_[node][c].nextNode] = viaFail;
        queue.push_back(trie_[node][c]);
      } else {
        trie_[node][c] = Edge{false, viaFail};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const {
  uint32_t node = 0;
  bool full = true;
  for (size_t i = text.size(); i-- > 0;) {
    const Edge& e = trie_[node][kClasses[static_cast<uint8_t>(text[i])]];
    // full holds while each edge so far came from a pattern, so the node spells the whole text
    // read and not just a part. For the domain a.test, b.a.test reaches the dot node with full
    // set, while ba.test leaves the path at b.
    full = full && e.edgeType;
    node = e.nextNode;
    const MatchType& m = exists_[node];
    if (m.exist && m.matchType == Type::Substr) return true;
    if (m.exist && m.matchType == Type::Domain && full) return true;
  }
  // A Full pattern counts only here, with the text used up.
  return full && exists_[node].exist;
}

}  // namespace zelk::geodata::strmatcher
