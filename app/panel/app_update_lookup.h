// Two documents that live outside the panel: the app-update information and the More page's
// links. The remote configuration says where each lives ("UpdateUrl", "More"): an HTTP(S) URL,
// or a bare domain whose DNS TXT records carry the document, asked of two DNS-over-HTTPS JSON
// resolvers at once (the first that yields a document wins). Update documents come through
// the panel client (its replay and failover); More-links requests through a short-lived
// client of their own. Neither lookup ever fails: every failure answers none. Main loop only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"
#include "app/panel/more_links.h"
#include "app/remoteconfig/codec.h"

namespace zelk::app {

// The update information of this platform: exactly "version", "forceUpdate" (1 or 0),
// "body" and "download_url" (null when none); a "platforms" entry "linux" overrides what it
// has, other platforms alone take the version and the link away.
ui::Json extractPlatformSpecificUpdateInfo(const ui::Json& document);
// The information when its version is not empty.
std::optional<ui::Json> updateInfoOrNull(const ui::Json& info);
// The document carried by a resolver's JSON answer ("Status" 0, the TXT records' data joined
// without quotes and spaces, in any of the configuration's forms); none otherwise.
std::optional<ui::Json> documentFromDnsTxtAnswer(const ui::Json& answer, const std::optional<EnvelopeKey>& key);

class AppUpdateLookup {
 public:
  struct Options {
    // The two raced DNS-over-HTTPS JSON endpoints, path included (none: TXT locations find nothing).
    std::vector<std::string> resolvers;
    std::optional<EnvelopeKey> envelope;
    ui::Duration connectTimeout = std::chrono::seconds(8);  // of the More-links client
    ui::Duration receiveTimeout = std::chrono::seconds(10);
  };
  AppUpdateLookup(ApiService& api, Options options) : api_(api), options_(std::move(options)) {}

  // The remote configuration's "UpdateUrl", else its "appUpdate", else the built-in location.
  ui::Task<std::optional<ui::Json>> checkAppUpdate();
  ui::Task<std::optional<MoreLinkConfig>> fetchMoreLinkConfig(std::string location);

 private:
  struct Race;
  ui::Task<ui::Result<std::optional<ui::Json>>> FetchUpdateJson(std::string location);
  ui::Task<std::optional<ui::Json>> LookUpTxt(std::string location, bool moreLinks);
  ui::Task<void> AskResolver(std::shared_ptr<Race> race, std::string resolver, std::string name, bool moreLinks,
                             bool accept);
  ui::Task<ui::Result<MoreLinkConfig>> FetchMoreLinksFromUrl(std::string url);
  HttpRequest ShortLivedRequest(std::string url) const;

  ApiService& api_;
  Options options_;
  ui::TaskScope scope_;  // last: a resolver still answering ends with the lookup
};

}  // namespace zelk::app
