// The panel's subscription turned into the local subscription profile (id 999999): the link
// from the panel, the candidate links (ppanel alternates, the stored link, the API host as a
// fallback domain), the first download the core accepts, stored, made current and applied.
// A failed download or check loses nothing: the stored profile and the running configuration
// stay. Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/models/profile.h"
#include "app/panel/api_subscribe.h"

namespace zelk::app {

struct SubscriptionSyncLinks {
  // Downloads the profile's URL, has the core check the document and writes it; the record
  // with its new label, quota and update time.
  std::function<ui::Task<ui::Result<Profile>>(Profile)> download;
  // Makes the profile current, stores it and applies it to the core.
  std::function<ui::Task<ui::Result<void>>(Profile)> persistAndApply;
  // The stored subscription profile, when there is one.
  std::function<std::optional<Profile>()> storedSubscriptionProfile;
  // Reloads the proxy groups; true when the core reports some.
  std::function<ui::Task<bool>()> reloadGroupsHasAny;
  ui::Duration downloadLimit = std::chrono::seconds(40);
  ui::Duration importLimit = std::chrono::seconds(90);
  ui::Duration subscribeLimit = std::chrono::seconds(50);
};

struct SubscriptionSyncOutcome {
  std::optional<std::string> errorMessage;  // set only when nothing was applied
  std::optional<Profile> profile;
  bool usedLocalFallback = false;
};

class SubscriptionProfileSync {
 public:
  SubscriptionProfileSync(ApiService& api, PanelSession& session, ApiSubscribe& subscribe, DaviveHttp& davive,
                          SubscriptionSyncLinks links);

  // The stored subscription profile, or the default one (empty URL, daily auto-update).
  Profile readSubscriptionProfile() const;
  // The primary link, the alternates, then the saved link: trimmed, each once.
  static std::vector<std::string> candidateSubscribeUrls(const std::vector<std::string>& alternates,
                                                         const std::string& primary,
                                                         const std::optional<std::string>& saved);
  std::vector<std::string> daviveSubscribeUrlAlternates(const std::string& url) const;
  bool shouldTryApiDomainSubscribeFallback(const std::string& url) const;

  ui::Task<ui::Result<Profile>> fetchProfileYaml(std::string url, Profile templ);
  // None when there is no candidate; the last failure when every candidate failed.
  ui::Task<ui::Result<std::optional<Profile>>> tryFetchProfileYamlForSubscribe(std::string url, Profile templ,
                                                                               std::optional<std::string> savedUrl);
  ui::Task<ui::Result<Profile>> importOrUpdateNodes();
  // Never fails except for a lost session, which the caller answers by returning to sign-in.
  ui::Task<ui::Result<SubscriptionSyncOutcome>> importOrUpdateNodesWithFallback();

 private:
  ui::Task<ui::Result<Profile>> ImportSteps();
  ui::Task<ui::Result<Profile>> DownloadWithin(Profile profile);

  ApiService& api_;
  PanelSession& session_;
  ApiSubscribe& subscribe_;
  DaviveHttp& davive_;
  SubscriptionSyncLinks links_;
};

}  // namespace zelk::app
