// Test doubles of the configuration service's neighbours: the panel client and the embedded
// proxy (which, once enabled, routes the service's requests to a local proxy port).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/remoteconfig/config_service.h"

namespace zelk::app::testing {

class FakePanel : public PanelClient {
 public:
  std::optional<std::string> apiBaseUrl() const override { return base_; }
  void updateBaseUrl(std::optional<std::string> url) override {
    base_ = url;
    updates_.push_back(url.value_or("<none>"));
  }
  ui::Json siteConfigDataToLegacyCommConfig(const ui::Json& data) const override { return {{"legacy", data}}; }
  std::optional<std::string> base_;
  std::vector<std::string> updates_;
};

class FakeProxy : public EmbeddedProxy {
 public:
  ui::Task<bool> enableFromRemoteConfig(std::string testUrl, RemoteConfig) override {
    tests_.push_back(testUrl);
    enabled_ = port_ != 0;
    co_return enabled_;
  }
  void disable() override {
    enabled_ = false;
    ++disabled_;
  }
  std::string findProxy(const std::string&) override {
    return enabled_ ? "PROXY 127.0.0.1:" + std::to_string(port_) : "DIRECT";
  }
  int port_ = 0;  // 0: cannot start
  bool enabled_ = false;
  int disabled_ = 0;
  std::vector<std::string> tests_;
};

}  // namespace zelk::app::testing
