// The "@" filters of a GeoSite code: "google@cn@ads" keeps the entries of the list "google"
// that carry both the attributes "cn" and "ads".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/component/geodata/router/messages.h"

namespace zelk::geodata {

// One attribute name in lower case; an entry matches when it has an attribute of that key
// (letter case ignored, the attribute's value not looked at).
struct BooleanMatcher {
  std::string name;
  bool Match(const router::Domain& domain) const;
};

struct AttributeList {
  std::vector<BooleanMatcher> matcher;

  // The names joined with ",".
  std::string String() const;
  bool IsEmpty() const { return matcher.empty(); }
  // Every matcher accepts the entry.
  bool Match(const router::Domain& domain) const;
};

// Each part trimmed of white space and lower-cased; empty parts are dropped.
AttributeList parseAttrs(std::span<const std::string_view> parts);

}  // namespace zelk::geodata
