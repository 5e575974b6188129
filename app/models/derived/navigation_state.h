// The navigation records of the shell: the pages it offers and where the user is. The item
// names its icon and builds its page through an opaque handle until the widget layer has
// its own types for both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/enum/enum.h"
#include "app/models/derived/callback.h"
#include "app/models/derived/record_text.h"

namespace zelk::app {

// Builds a page's widget tree; the shell owns what it gets (for a GObject, a holder whose
// deleter drops the reference), so the records stay free of the toolkit.
using PageBuilder = FunctionValue<std::shared_ptr<void>()>;

struct NavigationItem {
  static constexpr std::string_view kRecordName = "NavigationItem";
  std::string icon;  // the icon's name in the theme
  PageLabel label = PageLabel::dashboard;
  PageBuilder builder;
  std::vector<NavigationItemMode> modes;  // where the page is offered
  bool operator==(const NavigationItem&) const = default;
  auto fields() const {
    return FieldList(Named("icon", icon), Named("label", label), Named("builder", builder), Named("modes", modes));
  }
};

struct NavigationState {
  static constexpr std::string_view kRecordName = "NavigationState";
  PageLabel pageLabel = PageLabel::dashboard;
  std::vector<NavigationItem> navigationItems;
  ViewMode viewMode = ViewMode::mobile;
  std::optional<std::string> locale;
  int64_t currentIndex = 0;  // position of the current page in navigationItems
  bool operator==(const NavigationState&) const = default;
  auto fields() const {
    return FieldList(Named("pageLabel", pageLabel), Named("navigationItems", navigationItems),
                     Named("viewMode", viewMode), Named("locale", locale), Named("currentIndex", currentIndex));
  }
};

struct NavigationItemsState {
  static constexpr std::string_view kRecordName = "NavigationItemsState";
  std::vector<NavigationItem> value;
  bool operator==(const NavigationItemsState&) const = default;
  auto fields() const { return FieldList(Named("value", value)); }
};

struct MoreToolsSelectorState {
  static constexpr std::string_view kRecordName = "MoreToolsSelectorState";
  std::vector<NavigationItem> navigationItems;
  bool operator==(const MoreToolsSelectorState&) const = default;
  auto fields() const { return FieldList(Named("navigationItems", navigationItems)); }
};

}  // namespace zelk::app
