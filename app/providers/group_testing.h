// Test support: proxy groups as the core reports them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/common.h"

namespace zelk::app {

// With the defaults this is a visible Selector without a kernel choice or a test URL of its own.
inline Group TestGroup(std::string name, std::vector<std::string> members, GroupType type = GroupType::Selector,
                       std::optional<std::string> now = std::nullopt, std::optional<std::string> testUrl = std::nullopt,
                       bool hidden = false) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  // A nested group is listed like any other member; it becomes a group through an entry of the
  // same name in the group list.
  for (auto& m : members) g.all.push_back(Proxy{std::move(m), "Shadowsocks", std::nullopt});
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  g.hidden = hidden;
  return g;
}

}  // namespace zelk::app
