/*
 * Gives each schedule key the text that log lines show for it.
 */
#include "app/common/schedule/function_tag.h"

namespace zelk::ui {

// With no default case, compilers that check switches can warn when a new enumerator lacks a name
// here.
std::string_view FunctionTagName(FunctionTag tag) {
  switch (tag) {
    case FunctionTag::applyProfile:
      return "applyProfile";
    case FunctionTag::autoLaunch:
      return "autoLaunch";
    case FunctionTag::changeProxy:
      return "changeProxy";
    case FunctionTag::checkIp:
      return "checkIp";
    case FunctionTag::coreErrorNotifier:
      return "coreErrorNotifier";
    case FunctionTag::loadedProvider:
      return "loadedProvider";
    case FunctionTag::logs:
      return "logs";
    case FunctionTag::renderPause:
      return "renderPause";
    case FunctionTag::savePreferences:
      return "savePreferences";
    case FunctionTag::suspend:
      return "suspend";
    case FunctionTag::updateConfig:
      return "updateConfig";
    case FunctionTag::updateDelay:
      return "updateDelay";
    case FunctionTag::updateGroups:
      return "updateGroups";
    case FunctionTag::updateLocalIp:
      return "updateLocalIp";
    case FunctionTag::updateStatus:
      return "updateStatus";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

std::string ScheduleTag::Text() const {
  std::string name = "FunctionTag." + std::string(FunctionTagName(tag));
  // Only an absent key gives the short form; an empty text is still a key, so changeProxy with ""
  // prints as a pair with nothing after the comma.
  if (!key) return name;
  return "(" + name + ", " + *key + ")";
}

}  // namespace zelk::ui
