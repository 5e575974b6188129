/*
 * Works out which pages are offered and where the user is, as a chain of derived providers. The
 * full item list is built from the logs setting and the remote configuration, then cut down to the
 * pages the shell has built. The items of the current width and those of the more selector are
 * both filtered from that result. The navigation state combines the former with the current page,
 * view mode and locale. Each filter keeps the order of the full list, which the current index
 * counts on.
 */
#include "app/providers/navigation.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/providers/config_state.h"
#include "app/providers/remote_state.h"

namespace zelk::app {

using ui::store::Lifetime;
using ui::store::Ref;

namespace {

using Modes = std::vector<NavigationItemMode>;

// The pages themselves are built by the home page; an item carries no builder until then.
NavigationItem Item(PageLabel label, const char* icon, Modes modes) {
  NavigationItem item;
  item.icon = icon;
  item.label = label;
  item.modes = std::move(modes);
  return item;
}

// An item with no modes is offered in none, which is how a page is switched off while it keeps its
// place in the list.
bool OfferedIn(const NavigationItem& item, NavigationItemMode mode) {
  return std::ranges::find(item.modes, mode) != item.modes.end();
}

// The remote configuration's values as its reader takes them. A flag: missing or null gives
// the default; true 1, false 0, an integer itself, a decimal text its value, anything else 0.
int64_t RemoteFlag(const ui::Json& document, const char* key, int64_t fallback) {
  const auto it = document.find(key);
  // This must come before the type checks, so that a null takes the default instead of ending as 0
  // like other unknown types.
  if (it == document.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_string()) return 0;
  const std::string& text = it->get_ref<const std::string&>();
  int64_t value = 0;
  // The whole text has to be a number within the range of int64_t. "12" gives 12, while "12x",
  // "yes", an empty text and a number too large all give 0.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// A text value is empty only when missing, null or an empty string; anything else has a text.
bool RemoteTextPresent(const ui::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  // Values that are not strings count as present, even 0, false or an empty array.
  return !it->is_string() || !it->get_ref<const std::string&>().empty();
}

bool HasBannerImage(const ui::Json& document) {
  const auto it = document.find("Carousel");
  // A missing or differently typed list means no banner. Inside the list, entries that are not
  // objects are passed over, so one bad entry does not hide a good one.
  if (it == document.end() || !it->is_array()) return false;
  return std::ranges::any_of(
      *it, [](const ui::Json& item) { return item.is_object() && RemoteTextPresent(item, "Carouselimages"); });
}

// The "More" page exists with a More-links location or a banner to show; the shop unless
// switched off. Without a remote configuration: no More page, the shop on.
struct RemoteNavigation {
  bool hasMore = false;
  bool hasStore = true;
  bool operator==(const RemoteNavigation&) const = default;
};

// Checks that the document is an object before its keys are looked up; anything else gets the same
// defaults as no configuration.
RemoteNavigation RemoteNavigationOf(const std::optional<RemoteConfig>& config) {
  if (!config) return {};
  const ui::Json& doc = config->document;
  if (!doc.is_object()) return {};
  // The shop defaults to 1 and is on for any value other than 0, so a null leaves it on and the
  // text "yes", which reads as 0, turns it off.
  return {RemoteTextPresent(doc, "More") || HasBannerImage(doc), RemoteFlag(doc, "Store", 1) != 0};
}

}  // namespace

// Switched-off pages get an empty mode list instead of being left out, so positions do not shift:
// logs is at index 3, plans at 4 and more at 5 whatever the flags are.
std::vector<NavigationItem> navigationItemsOf(bool openLogs, bool hasMore, bool hasStore) {
  using M = NavigationItemMode;
  return {
      Item(PageLabel::dashboard, "user-home-symbolic", {M::mobile, M::desktop}),
      Item(PageLabel::connections, "network-transmit-receive-symbolic", {M::more}),
      Item(PageLabel::resources, "folder-symbolic", {M::more}),
      Item(PageLabel::logs, "text-x-generic-symbolic", openLogs ? Modes{M::desktop, M::more} : Modes{}),
      Item(PageLabel::plans, "starred-symbolic", hasStore ? Modes{M::desktop, M::mobile} : Modes{}),
      Item(PageLabel::more, "view-more-symbolic", hasMore ? Modes{M::desktop, M::mobile} : Modes{}),
      Item(PageLabel::profile, "avatar-default-symbolic", {M::desktop, M::mobile}),
  };
}

const ui::store::NotifierProvider<BuiltPages> builtPagesProvider{"builtPagesProvider"};

const ui::store::DerivedProvider<NavigationItemsState> navigationItemsStateProvider{
    "navigationItemsStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      const bool openLogs = ref.watch(appSettingProvider, [](const AppSettingProps& s) { return s.openLogs; });
      // The configuration is reduced to its two flags inside the watch, so a new document that
      // gives the same flags does not rebuild the items.
      const RemoteNavigation remote = ref.watch(remoteConfigProvider, RemoteNavigationOf);
      const auto& built = ref.watch(builtPagesProvider);
      NavigationItemsState state;
      // The loop runs over the items and not over the built pages, so the order in which the shell
      // lists its pages has no effect. With no built pages the result is empty.
      for (auto& item : navigationItemsOf(openLogs, remote.hasMore, remote.hasStore))
        if (std::ranges::find(built, item.label) != built.end()) state.value.push_back(std::move(item));
      return state;
    }};

const ui::store::DerivedProvider<NavigationItemsState> currentNavigationItemsStateProvider{
    "currentNavigationItemsStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      const double width = ref.watch(viewWidthProvider);
      // The NaN test is needed because a comparison with NaN is false and an unknown width would
      // otherwise count as mobile. Exactly 600 is mobile, 601 is desktop.
      const auto mode = std::isnan(width) || width > 600 ? NavigationItemMode::desktop : NavigationItemMode::mobile;
      NavigationItemsState current;
      for (const auto& item : ref.watch(navigationItemsStateProvider).value)
        if (OfferedIn(item, mode)) current.value.push_back(item);
      return current;
    }};

const ui::store::DerivedProvider<NavigationState> navigationStateProvider{
    "navigationStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      NavigationState state;
      state.pageLabel = ref.watch(currentPageLabelProvider);
      state.navigationItems = ref.watch(currentNavigationItemsStateProvider).value;
      state.viewMode = ref.watch(viewModeProvider);
      state.locale = ref.watch(appSettingProvider, [](const AppSettingProps& s) { return s.locale; });
      // The index refers to the filtered items, not to the full list. With dashboard, logs, plans
      // and profile shown, logs gives 1. When the current page is not among them the index stays
      // at its default while pageLabel keeps the page, so the two can then name different items.
      for (size_t i = 0; i < state.navigationItems.size(); ++i)
        if (state.navigationItems[i].label == state.pageLabel) state.currentIndex = static_cast<int64_t>(i);
      return state;
    }};

const ui::store::DerivedProvider<MoreToolsSelectorState> moreToolsSelectorStateProvider{
    "moreToolsSelectorStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      const bool mobileView = ref.watch(isMobileViewProvider);
      MoreToolsSelectorState state;
      // Logs is the item this rule is for: it has both the desktop and the more mode, so it moves
      // to the selector when the mobile bar has no place for it. Connections and resources have no
      // desktop mode and pass in either view.
      for (const auto& item : ref.watch(navigationItemsStateProvider).value)
        if (OfferedIn(item, NavigationItemMode::more) && (!OfferedIn(item, NavigationItemMode::desktop) || mobileView))
          state.navigationItems.push_back(item);
      return state;
    }};

}  // namespace zelk::app
