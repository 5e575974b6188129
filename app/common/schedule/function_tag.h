// The keys under which calls are debounced or throttled: a FunctionTag, or a FunctionTag with a
// text (changeProxy with a group name, so that each group is debounced on its own).
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::ui {

enum class FunctionTag {
  applyProfile,
  autoLaunch,
  changeProxy,
  checkIp,
  coreErrorNotifier,
  loadedProvider,
  logs,
  renderPause,
  savePreferences,
  suspend,
  updateConfig,
  updateDelay,
  updateGroups,
  updateLocalIp,
  updateStatus,
};

std::string_view FunctionTagName(FunctionTag tag);

struct ScheduleTag {
  ScheduleTag(FunctionTag t) : tag(t) {}  // NOLINT: a bare FunctionTag is a tag
  ScheduleTag(FunctionTag t, std::string k) : tag(t), key(std::move(k)) {}

  // "FunctionTag.updateGroups", or "(FunctionTag.changeProxy, <text>)" for a pair.
  std::string Text() const;
  auto operator<=>(const ScheduleTag&) const = default;

  FunctionTag tag;
  std::optional<std::string> key;
};

}  // namespace zelk::ui
