// What the proxies views decide without drawing: which proxies an automatic delay test covers,
// how a delay chip looks, what a tap on a proxy card stores, the card heights and the scroll
// offset of a group's selected card, and the delay tests started through the proxies action.
// Main loop only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/enum/enum.h"
#include "app/models/common.h"
#include "app/store/store.h"
#include "app/widgets/colour/colour.h"

namespace zelk::app::pages {

// The kernel's built-in outbounds, which a delay test cannot measure (any case).
bool isBuiltinUntestableProxy(const Proxy& proxy);
// The proxy is itself a group: its type is a group type's name, in that case exactly.
bool isGroupProxy(const Proxy& proxy);
// The group of that name, else the first; none for no groups.
std::optional<Group> preferredDelayTestGroup(const std::optional<std::string>& groupName,
                                             const std::vector<Group>& groups);
// The proxies an automatic test measures: neither groups nor built-in outbounds, in order.
std::vector<Proxy> selectableDelayTestProxies(const std::vector<Proxy>& proxies);

// The delay chip of a proxy card.
enum class DelayChipKind { testing, untested, measured };
struct DelayChipLook {
  DelayChipKind kind = DelayChipKind::untested;
  std::string text;      // measured: "87 ms" or the timeout text
  colour::Color colour;  // measured: the delay colour
  bool operator==(const DelayChipLook&) const = default;
};
// Failed (below 0) red, up to 599 green, slower amber.
colour::Color proxyCardDelayColour(int64_t delay);
DelayChipLook delayChipOf(std::optional<int64_t> delay, bool testing);

// What a tap on the card of `proxy` in a group does, given the group's stored pick and its
// effective selection.
enum class ProxyTapOutcome { notSelectable, nothing, store };
struct ProxyTapPlan {
  ProxyTapOutcome outcome = ProxyTapOutcome::nothing;
  std::string target;  // store: the name to store ("" releases a computed group's pick)
  bool operator==(const ProxyTapPlan&) const = default;
};
ProxyTapPlan planProxyTap(GroupType type, const std::string& proxy, const std::optional<std::string>& storedPick,
                          const std::optional<std::string>& selected);
// Carries the plan out: stores the pick, frees a computed group chosen in a selector from its
// own pick, has the core follow after the debounce, then runs `chosen`.
ui::Task<void> changeProxy(ui::store::Container& container, std::string groupName, GroupType type, Proxy proxy,
                           std::function<void()> chosen);

// Card heights from the line heights of the body-medium, body-small and label-small styles.
double itemHeightOf(ProxyCardType type, double bodyMedium, double bodySmall, double labelSmall);
double sheetItemHeightOf(ProxyCardType type, double bodyMedium);
// The same at the current text metrics (fixed fallbacks before a theme was published).
double getItemHeight(ProxyCardType type);
double getSheetItemHeight(ProxyCardType type);
// Where a grid of `columns` scrolls to show the group's selected proxy; the caller adds its
// top allowance and keeps it in the scroll range.
double scrollToSelectedOffset(int64_t columns, int64_t selectedIndex, double itemHeight);
double getScrollToSelectedOffset(int64_t columns, const std::string& groupName, const std::vector<Proxy>& proxies,
                                 ui::store::Container& container);

// Delay tests through the proxies action: false when a lost core link cut them short.
ui::Task<bool> delayTest(ui::store::Container& container, std::vector<Proxy> proxies, std::string testUrl);
ui::Task<bool> proxyDelayTest(ui::store::Container& container, Proxy proxy, std::string testUrl);

}  // namespace zelk::app::pages
