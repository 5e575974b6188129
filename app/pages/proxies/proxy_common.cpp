/*
 * Holds the rules behind the proxies views and the few actions that follow from them. The rule
 * functions work on plain values, while thin wrappers fetch text metrics or store values and pass
 * them in, so the rules can run without a window. A tap is decided by planProxyTap and carried out
 * by changeProxy, which reads the old pick, stores the new one and only then tells the action and
 * the caller. Delay tests go straight on to the proxies action.
 */
#include "app/pages/proxies/proxy_common.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/actions/proxies/proxies_action.h"
#include "app/l10n/l10n.h"
#include "app/providers/config_state.h"
#include "app/providers/group_views.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"

namespace zelk::app::pages {
namespace {

// Compared with an upper-cased name, so entries must be written in upper case.
constexpr std::array<std::string_view, 5> kUntestable = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
// Compared with the type as it stands, so the spelling and case here matter.
constexpr std::array<std::string_view, 5> kGroupTypes = {"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"};

// Works byte by byte. The lambda takes unsigned char because toupper is undefined for negative
// values, which the bytes of a non-ASCII name can be where char is signed.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

bool isBuiltinUntestableProxy(const Proxy& proxy) {
  // The whole name must match: "direct" counts, "DIRECTLY" does not.
  return std::ranges::find(kUntestable, Upper(proxy.name)) != kUntestable.end();
}

bool isGroupProxy(const Proxy& proxy) { return std::ranges::find(kGroupTypes, proxy.type) != kGroupTypes.end(); }

std::optional<Group> preferredDelayTestGroup(const std::optional<std::string>& groupName,
                                             const std::vector<Group>& groups) {
  // Keeps front() below from running on an empty list.
  if (groups.empty()) return std::nullopt;
  if (groupName && !groupName->empty()) {
    auto it = std::ranges::find(groups, *groupName, &Group::name);
    if (it != groups.end()) return *it;
  }
  return groups.front();
}

std::vector<Proxy> selectableDelayTestProxies(const std::vector<Proxy>& proxies) {
  std::vector<Proxy> out;
  for (const auto& p : proxies) {
    if (!isGroupProxy(p) && !isBuiltinUntestableProxy(p)) out.push_back(p);
  }
  return out;
}

colour::Color proxyCardDelayColour(int64_t delay) {
  if (delay < 0) return colour::Color::FromArgb(0xFFF44336);
  if (delay < 600) return colour::Color::FromArgb(0xFF4CAF50);
  return colour::Color::FromArgb(0xFFC57F0A);
}

// A running test wins over a known delay, so 87 with testing set gives a spinner look without
// text. Zero shares the timeout text with negative delays but takes the colour of the band under
// 600.
DelayChipLook delayChipOf(std::optional<int64_t> delay, bool testing) {
  if (testing) return {DelayChipKind::testing, "", {}};
  if (!delay) return {DelayChipKind::untested, "", {}};
  const std::string text = *delay <= 0 ? AppLocalizations::of().timeout() : std::to_string(*delay) + " ms";
  return {DelayChipKind::measured, text, proxyCardDelayColour(*delay)};
}

ProxyTapPlan planProxyTap(GroupType type, const std::string& proxy, const std::optional<std::string>& storedPick,
                          const std::optional<std::string>& selected) {
  if (type != GroupType::Selector && !IsComputedSelected(type)) return {ProxyTapOutcome::notSelectable, ""};
  // No pick and an empty pick mean the same from here on.
  const std::string fixed = storedPick.value_or("");
  if (IsComputedSelected(type)) {
    if (fixed == proxy) return {ProxyTapOutcome::store, ""};  // tapping the fixed pick releases it
    // Applies only without a fixed pick. If A is automatic, tapping A does nothing and tapping B
    // fixes B; if A is fixed but B is effective, tapping B still stores B.
    if (fixed.empty() && selected.value_or("") == proxy) return {ProxyTapOutcome::nothing, ""};
  }
  // A selector gets here even when its current proxy is tapped again, and stores the same name
  // once more.
  return {ProxyTapOutcome::store, proxy};
}

// A coroutine that may suspend, so all but the container are taken by value. The container is a
// reference and must outlive the task.
ui::Task<void> changeProxy(ui::store::Container& container, std::string groupName, GroupType type, Proxy proxy,
                           std::function<void()> chosen) {
  // Read before the update below replaces it, because changeProxyDebounce is given the previous
  // pick.
  const auto stored = container.read(proxyNameProvider(groupName));
  const auto plan = planProxyTap(type, proxy.name, stored, container.read(selectedProxyNameProvider(groupName)));
  if (plan.outcome == ProxyTapOutcome::notSelectable) {
    globalState().showNotifier(AppLocalizations::of().notSelectedTip());
    co_return;
  }
  if (plan.outcome == ProxyTapOutcome::nothing) co_return;
  auto& action = container.notifier(proxiesActionProvider);
  // The returned name, not plan.target, is what the following steps use.
  const std::string name = action.updateCurrentSelectedMap(groupName, plan.target);
  // Awaited, so the debounce and the callback wait until this has finished.
  if (type == GroupType::Selector && !name.empty()) co_await action.clearComputedGroupFixedSelection(name);
  action.changeProxyDebounce(groupName, name, stored.value_or(""));
  // Both early returns above skip this, so the callback follows only a tap that was stored.
  if (chosen) chosen();
}

// The base counts two body-medium lines, and min takes one off again. Heights 20, 16 and 16 give
// 71 for shrink, 90 for expand and 51 for min.
double itemHeightOf(ProxyCardType type, double bodyMedium, double bodySmall, double labelSmall) {
  const double base = 2 * bodyMedium + 10 + bodySmall + 4 + 1;
  switch (type) {
    case ProxyCardType::expand:
      return base + labelSmall + 3;
    case ProxyCardType::shrink:
      return base;
    case ProxyCardType::min:
      return base - bodyMedium;
  }
  return base;
}

double sheetItemHeightOf(ProxyCardType type, double bodyMedium) {
  // Text of 20 or less adds nothing, so cards do not shrink below their base: 12 adds 0, 24 adds
  // 4, 30 adds 8.
  const double grow = std::clamp(bodyMedium - 20, 0.0, 8.0);  // large text adds at most 8
  switch (type) {
    case ProxyCardType::expand:
      return 76 + grow;
    case ProxyCardType::shrink:
      return 70 + grow;
    case ProxyCardType::min:
      return 64 + grow;
  }
  // Reached only by a value outside the three cases, which is sized like expand.
  return 76 + grow;
}

double getItemHeight(ProxyCardType type) {
  if (auto* m = widgets::CurrentMeasure())
    return itemHeightOf(type, m->bodyMediumHeight(), m->bodySmallHeight(), m->labelSmallHeight());
  const auto& t = widgets::Texts();
  return itemHeightOf(type, t.bodyMedium.lineHeight, t.bodySmall.lineHeight, t.labelSmall.lineHeight);
}

double getSheetItemHeight(ProxyCardType type) {
  auto* m = widgets::CurrentMeasure();
  return sheetItemHeightOf(type, m ? m->bodyMediumHeight() : widgets::Texts().bodyMedium.lineHeight);
}

double scrollToSelectedOffset(int64_t columns, int64_t selectedIndex, double itemHeight) {
  // Integer division gives the row, and the max avoids dividing by zero. Index 7 in 3 columns is
  // row 2.
  const int64_t row = selectedIndex / std::max<int64_t>(columns, 1);
  // Counts one gap of 8 fewer than the rows above: row 2 at height 90 gives 188, and row 0 gives
  // -8, which the caller's top allowance makes up for.
  return static_cast<double>(row) * itemHeight + static_cast<double>(row - 1) * 8;
}

double getScrollToSelectedOffset(int64_t columns, const std::string& groupName, const std::vector<Proxy>& proxies,
                                 ui::store::Container& container) {
  const auto type = container.read(proxiesStyleSettingProvider).cardType;
  const auto selected = container.read(selectedProxyNameProvider(groupName));
  // With no selection, or one that is not in the list, the offset is that of the first row.
  int64_t index = 0;
  if (selected) {
    auto it = std::ranges::find(proxies, *selected, &Proxy::name);
    if (it != proxies.end()) index = it - proxies.begin();
  }
  return scrollToSelectedOffset(columns, index, getItemHeight(type));
}

ui::Task<bool> delayTest(ui::store::Container& container, std::vector<Proxy> proxies, std::string testUrl) {
  co_return co_await container.notifier(proxiesActionProvider).delayTest(std::move(proxies), std::move(testUrl));
}

ui::Task<bool> proxyDelayTest(ui::store::Container& container, Proxy proxy, std::string testUrl) {
  co_return co_await container.notifier(proxiesActionProvider).proxyDelayTest(std::move(proxy), std::move(testUrl));
}

}  // namespace zelk::app::pages
