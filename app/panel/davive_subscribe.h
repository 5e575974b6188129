// A ppanel subscription list as the v2board subscribe info: the user's current subscription
// picked from the list, its keys reshaped, and its download URL built from the subscription's
// token on the site's subscribe domains when the panel gives none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/panel/panel_records.h"

namespace zelk::app::davive {

struct ConvertedSubscription {
  ui::Result<SubscribeResponse> response;
  std::optional<ui::Json> row;  // the chosen row, to be remembered; none when the list had none
};

ConvertedSubscription userSubscribeListToSubscribeResponse(const ui::Json& envelope, const std::string& apiBase,
                                                           const std::optional<ui::Json>& siteData);
ui::Json subscribeEnvelopeFromRow(const ui::Json& row, const std::string& apiBase,
                                  const std::optional<ui::Json>& siteData);
std::optional<std::string> resolveSubscribeUrl(const std::string& apiBase, const ui::Json& row,
                                               const std::optional<ui::Json>& siteData);
std::vector<std::string> resolveSubscribeUrlCandidates(const std::string& apiBase,
                                                       const std::vector<std::string>& extraHosts, const ui::Json& row,
                                                       const std::optional<ui::Json>& siteData,
                                                       const std::optional<std::string>& subscribeType = std::nullopt);
std::string defaultSubscribeClientPath(const std::string& apiBase);
std::optional<std::string> optionalUrl(const ui::Json& value);

}  // namespace zelk::app::davive
