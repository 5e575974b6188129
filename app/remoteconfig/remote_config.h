// The service's remote configuration document and the panel-side URL forms that reading it
// needs. The record keeps the whole document (the panel pages read more of it than the
// fields named here) next to the fields the configuration service decides on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::app {

enum class PanelKind { v2board, ppanel };

// ppanel when the text, lower-cased and trimmed, without blanks, "_" and "-", is "davive".
PanelKind panelKindFromOssType(const std::optional<std::string>& type);

struct RemoteConfig {
  std::vector<std::string> hosts;  // API host entries, in order of preference
  std::optional<std::string> type;
  std::string hostSource;
  ui::Json proxies;  // the embedded fallback proxies (null when absent)
  std::string subscribeUa;
  std::string subPath;
  std::string testUrl;
  std::string primaryColor;
  ui::Json document = ui::Json::object();  // every field as published

  bool operator==(const RemoteConfig& o) const { return document == o.document; }

  // Fails on a document whose named fields have the wrong type.
  static ui::Result<RemoteConfig> fromJson(const ui::Json& object);
  // Every field under its key, the four texts only when not empty.
  ui::Json toOssCacheJson() const;
  PanelKind panelKind() const { return panelKindFromOssType(type); }
};

// Whether the fields that decide the subscription (hosts, type, host_source, SubscribeUa,
// SubPath) changed; false without a previous configuration.
bool ossSubscriptionSyncFieldsChanged(const RemoteConfig* previous, const RemoteConfig& next);

// ppanel URL forms.
std::string normalizeDaviveApiBase(const std::string& url);
std::string daviveApiRootForOrigin(const std::string& origin);
std::string siteConfigUrl(const std::string& apiRoot);
bool isOkEnvelope(const ui::Json& object);

}  // namespace zelk::app
