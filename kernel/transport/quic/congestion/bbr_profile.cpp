/*
 * Maps a profile name to an enum value and that value to a fixed row of gains and switches for the
 * BBR sender.
 */
#include "kernel/transport/quic/congestion/bbr_profile.h"

namespace zelk::quic::congestion {

BbrProfile ParseBbrProfile(std::string_view name) {
  if (name == "aggressive") return BbrProfile::kAggressive;
  if (name == "conservative") return BbrProfile::kConservative;
  return BbrProfile::kStandard;
}

BbrProfileConfig ConfigForProfile(BbrProfile profile) {
  switch (profile) {
    case BbrProfile::kConservative:
      // These rows are positional: reordering the fields of BbrProfileConfig would shift values
      // between settings.
      return {2.25, 1.75, 1 / 2.25, 1.75, 2, true, true, 1, false, false, true, true};
    case BbrProfile::kAggressive:
      return {3.0, 2.25, 1 / 3.0, 2.5, 4, false, false, 2, true, true, false, false};
    case BbrProfile::kStandard:
      break;
  }
  return {2.885, 2.0, 1 / 2.885, 2.0, 3, false, false, 2, false, false, false, false};
}

}  // namespace zelk::quic::congestion
