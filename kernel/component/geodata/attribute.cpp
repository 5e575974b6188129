/*
 * Turns the "@" parts of a code into lower-cased names and tests a list entry against them,
 * requiring each name among the entry's attributes.
 */
#include "kernel/component/geodata/attribute.h"

#include <algorithm>

#include "kernel/common/structure/scalar.h"
#include "kernel/component/geodata/text.h"

namespace zelk::geodata {

bool BooleanMatcher::Match(const router::Domain& domain) const {
  return std::any_of(domain.Attribute.begin(), domain.Attribute.end(),
                     [&](const router::Domain_Attribute& a) { return structure::EqualFold(a.Key, name); });
}

std::string AttributeList::String() const {
  std::string out;
  for (const auto& m : matcher) {
    if (!out.empty()) out += ',';
    out += m.name;
  }
  return out;
}

// An empty list accepts every entry, since all_of over nothing is true; LoadSite checks IsEmpty
// first and so avoids copying the whole list.
bool AttributeList::Match(const router::Domain& domain) const {
  return std::all_of(matcher.begin(), matcher.end(), [&](const BooleanMatcher& m) { return m.Match(domain); });
}

AttributeList parseAttrs(std::span<const std::string_view> parts) {
  AttributeList out;
  for (std::string_view part : parts) {
    std::string name = detail::Lower(detail::TrimSpace(part));
    if (!name.empty()) out.matcher.push_back({std::move(name)});
  }
  return out;
}

}  // namespace zelk::geodata
