/*
 * Sorts the configured origins once into exact strings and prefix/suffix pairs, so that a lookup
 * only lowers the case of the origin it is given and compares bytes.
 */
#include "kernel/hub/web/origin_list.h"

#include <algorithm>
#include <cctype>

namespace zelk::web {

namespace {

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

OriginList::OriginList(const std::vector<std::string>& entries) {
  if (entries.empty()) every_ = true;
  for (const auto& o : entries) {
    auto l = LowerCase(o);
    if (l == "*") {
      every_ = true;
    } else if (auto star = l.find('*'); star != std::string::npos) {
      // Only the first "*" is a wildcard; a later one stays in the suffix as a plain character.
      pattern_.emplace_back(l.substr(0, star), l.substr(star + 1));
    } else {
      exact_.push_back(std::move(l));
    }
  }
}

bool OriginList::Names(std::string_view origin) const {
  auto l = LowerCase(origin);
  if (std::ranges::find(exact_, l) != exact_.end()) return true;
  return std::ranges::any_of(pattern_, [&](const auto& p) {
    return l.size() >= p.first.size() + p.second.size() && l.starts_with(p.first) && l.ends_with(p.second);
  });
}

}  // namespace zelk::web
