/*
 * Decides whether the inputs of a configuration build differ from the last build's in a way that
 * matters, returning at the first difference that does.
 */
#include "app/models/derived/setup_state.h"

namespace zelk::app {

bool SetupState::needSetup(const std::optional<SetupState>& last) const {
  if (!last) return false;
  if (profileId != last->profileId || profileLastUpdateDate != last->profileLastUpdateDate) return true;
  const bool scriptChanged = script != last->script;
  if (overwriteType != last->overwriteType) {
    // Switching the type alone rebuilds nothing; what the new type brings in does.
    if (addedRules != last->addedRules || scriptChanged) return true;
  } else {
    // With the type unchanged, only the inputs that type uses count here: under standard, a new
    // script is passed over.
    switch (overwriteType) {
      case OverwriteType::script:
        if (scriptChanged) return true;
        break;
      case OverwriteType::standard:
        if (addedRules != last->addedRules) return true;
        break;
      case OverwriteType::custom:
        if (rules != last->rules || proxyGroups != last->proxyGroups) return true;
        break;
    }
  }
  if (overrideDns != last->overrideDns) return true;
  // Both sides have the same overrideDns by now, so edited DNS settings count only while the
  // override is on.
  if (overrideDns && dns != last->dns) return true;
  return matchTarget != last->matchTarget;
}

}  // namespace zelk::app
