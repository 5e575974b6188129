/*
 * Matches bytes against a wildcard pattern; simple inputs are settled at once, the rest in a loop
 * that backtracks only to the latest star, without recursion.
 */
#include "kernel/component/wildcard/wildcard.h"

namespace zelk::wildcard {
namespace {

// Greedy matching with one remembered star: on a mismatch the latest "*" takes one more byte.
bool matchByString(std::string_view pattern, std::string_view subject) {
  size_t p = 0, s = 0;
  size_t star = std::string_view::npos, star_s = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == subject[s])) {
      ++p, ++s;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_s = s;
    } else if (star != std::string_view::npos) {
      // For "a*bc" on "abcbc", "bc" first fits at 1 but leaves "bc" over; the star then grows to 2
      // bytes and the match succeeds.
      p = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool Match(std::string_view pattern, std::string_view subject) {
  if (pattern.empty()) return subject.empty();
  if (pattern == "*" || pattern == subject) return true;
  return matchByString(pattern, subject);
}

}  // namespace zelk::wildcard
