// The inputs of one kernel-configuration build for the current profile, and the decision
// whether a new set of inputs needs the configuration rebuilt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/common.h"
#include "app/models/derived/record_text.h"
#include "app/models/patch_config.h"

namespace zelk::app {

struct SetupState {
  static constexpr std::string_view kRecordName = "SetupState";
  std::optional<int64_t> profileId;
  std::optional<int64_t> profileLastUpdateDate;  // milliseconds since the epoch
  OverwriteType overwriteType = OverwriteType::standard;
  std::vector<Rule> rules;              // custom type only
  std::vector<ProxyGroup> proxyGroups;  // custom type only
  std::vector<Rule> addedRules;         // standard type only
  std::optional<Script> script;         // script type only
  bool overrideDns = false;
  Dns dns;
  std::optional<std::string> matchTarget;  // standard type only
  bool operator==(const SetupState&) const = default;
  auto fields() const {
    return FieldList(Named("profileId", profileId), Named("profileLastUpdateDate", profileLastUpdateDate),
                     Named("overwriteType", overwriteType), Named("rules", rules), Named("proxyGroups", proxyGroups),
                     Named("addedRules", addedRules), Named("script", script), Named("overrideDns", overrideDns),
                     Named("dns", dns), Named("matchTarget", matchTarget));
  }

  // Whether this state, compared with the one of the last build, needs the configuration
  // built again. Without a last build there is nothing to compare with: false.
  bool needSetup(const std::optional<SetupState>& last) const;
};

}  // namespace zelk::app
