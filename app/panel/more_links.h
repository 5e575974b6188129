// The More page's document: groups of links, each with its text, icon, address and whether it
// needs the proxy running. The reader is strict: any other shape reads as no document.
#pragma once

#include <string>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::app {

struct MoreLink {
  std::string text, icon, link;
  bool needConnected = false;
  static ui::Result<MoreLink> fromJson(const ui::Json& object);
  ui::Json toJson() const;
  bool operator==(const MoreLink&) const = default;
};

struct MoreLinkGroup {
  std::string name;
  std::vector<MoreLink> list;
  static ui::Result<MoreLinkGroup> fromJson(const ui::Json& object);
  ui::Json toJson() const;
  bool operator==(const MoreLinkGroup&) const = default;
};

struct MoreLinkConfig {
  std::vector<MoreLinkGroup> groups;
  static ui::Result<MoreLinkConfig> fromJson(const ui::Json& object);
  ui::Json toJson() const;
  bool operator==(const MoreLinkConfig&) const = default;
};

}  // namespace zelk::app
