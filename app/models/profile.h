// A profile: one configuration source the user can apply (the panel's subscription, or any
// other remote or local kernel configuration document), its traffic quota, the link records
// between profiles and rules, and the label helpers over the list of profiles. The document
// itself lives encrypted in the profile layout (profile_paths.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/json/json_reader.h"
#include "app/enum/enum.h"
#include "app/models/core.h"

namespace zelk::app {

struct Profile {
  int64_t id = 0;
  std::string label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<int64_t> lastUpdateDate;  // milliseconds since the epoch
  std::chrono::microseconds autoUpdateDuration{0};
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  std::map<std::string, std::string> selectedMap;
  std::set<std::string> unfoldSet;
  OverwriteType overwriteType = OverwriteType::standard;
  std::optional<int64_t> scriptId;
  std::optional<std::string> matchTarget;
  std::optional<int64_t> order;
  bool operator==(const Profile&) const = default;

  // "id" and "autoUpdateDuration" are required.
  static ui::Result<Profile> fromJson(const ui::Json& j);
  ui::Json toJson() const;
  // "Profile(id: ..., label: ..., ...)" over every field in order.
  std::string toString() const;

  // The label trimmed, or the id when it is blank.
  std::string realLabel() const;

  // The panel's subscription profile for a URL.
  static Profile Subscription(std::string url);
};

struct ProfileRuleLink {
  std::optional<int64_t> profileId;  // none: a global rule
  int64_t ruleId = 0;
  std::optional<RuleScene> scene;
  std::optional<std::string> order;
  bool operator==(const ProfileRuleLink&) const = default;
  // The present parts of profile id, rule id and scene name, joined by "_".
  std::string key() const;
};

// The first profile with the id.
const Profile* getProfile(const std::vector<Profile>& profiles, int64_t id);
// A copy whose label no other profile of the list carries: "Home", "Home(1)", "Home(2)"...
Profile optimizeLabel(const std::vector<Profile>& profiles, const Profile& profile);
// The next candidate of a taken label: a trailing "(n)" counts up, else "(1)" is appended.
std::string NextLabel(const std::string& label);

}  // namespace zelk::app
