// The user's chain proxies: upstream SOCKS5 or HTTP servers behind which the subscription's
// nodes are chained, at most one of them active. Kept as one JSON text under "landing_proxy"
// in the encrypted preferences (entries carry passwords); the configuration build reads the
// same text. Main loop only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/async/task.h"
#include "app/common/error/error.h"
#include "app/prefs/secure_preferences.h"

namespace zelk::app::landing {

struct LandingProxyEntry {
  std::string id;  // unique in the list: the time of creation in milliseconds, decimal
  std::string label, ip;
  int64_t port = 1080;
  std::string username, password;
  std::string protocol = "socks5";  // or "http"
  bool operator==(const LandingProxyEntry&) const = default;

  // Its name on a card: the label, else address:port.
  std::string title() const;
  // "SOCKS5 · 1.2.3.4:1080", with the auth remark when it has a user name.
  std::string subtitle(const std::string& authRemark) const;
};

struct LandingProxyStore {
  std::optional<std::string> activeId;
  std::vector<LandingProxyEntry> items;
  bool operator==(const LandingProxyStore&) const = default;

  bool isActive(const LandingProxyEntry& e) const { return activeId && *activeId == e.id; }
  std::string toJson() const;
  // A value of the wrong type anywhere makes the whole text unreadable; missing or null keys
  // take their defaults (a missing id a fresh one).
  static ui::Result<LandingProxyStore> fromJson(const std::string& text);
};

// A fresh entry id: now in milliseconds since the epoch.
std::string NewLandingProxyId();

// The stored list; an empty one when nothing is stored or the stored text cannot be read.
ui::Task<LandingProxyStore> LoadLandingProxies(SecurePreferences& prefs);
ui::Future<bool> SaveLandingProxies(SecurePreferences& prefs, const LandingProxyStore& store);

}  // namespace zelk::app::landing
