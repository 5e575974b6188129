// The ten state holders of the settings, each with one part of `Config`, seeded from the
// loaded record at start; `config` is assembled from them again whenever one changes, and
// that assembled record is what gets saved.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/settings/config.h"

namespace zelk::app {

// A value with change listeners; setting an equal value notifies nobody.
template <class T>
class Holder {
 public:
  using Listener = std::function<void(const T&)>;
  explicit Holder(T value = T{}) : value_(std::move(value)) {}
  const T& get() const { return value_; }
  void set(T value) {
    if (value == value_) return;
    value_ = std::move(value);
    auto listeners = listeners_;  // a listener may remove itself
    for (auto& [id, fn] : listeners) fn(value_);
  }
  template <class F>
  void update(F&& change) {
    set(CopyWith(value_, std::forward<F>(change)));
  }
  uint64_t listen(Listener fn) {
    listeners_.emplace_back(++next_, std::move(fn));
    return next_;
  }
  void unlisten(uint64_t id) {
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
  }

 private:
  T value_;
  uint64_t next_ = 0;
  std::vector<std::pair<uint64_t, Listener>> listeners_;
};

class SettingsState {
 public:
  explicit SettingsState(const Config& loaded = Config{});
  SettingsState(const SettingsState&) = delete;
  SettingsState& operator=(const SettingsState&) = delete;

  Holder<AppSettingProps> appSettingProvider;
  Holder<WindowProps> windowSettingProvider;
  Holder<VpnProps> vpnSettingProvider;
  Holder<NetworkProps> networkSettingProvider;
  Holder<ThemeProps> themeSettingProvider;
  Holder<std::optional<int64_t>> currentProfileIdProvider;
  Holder<bool> overrideDnsProvider;
  Holder<ProxiesStyleProps> proxiesStyleSettingProvider;
  Holder<PatchVortaConfig> patchVortaConfigProvider;
  Holder<std::vector<std::string>> excludeSSIDsProvider;

  // Derived: recomputed from the ten whenever one of them changes.
  const Holder<Config>& config() const { return config_; }
  uint64_t listenConfig(Holder<Config>::Listener fn) { return config_.listen(std::move(fn)); }

 private:
  Config Assemble() const;
  Holder<Config> config_;
};

}  // namespace zelk::app
