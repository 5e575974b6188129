// The root application: installs the shutdown signals, runs the attach sequence once the
// first frame is on its way, loads the remote configuration and follows its changes (a new
// subscription User-Agent applies the profile again), follows connectivity reports and
// updates the due profiles every 20 minutes. Dropping it starts the ordered exit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/remoteconfig/remote_config.h"
#include "app/root/attach.h"
#include "app/root/connectivity.h"
#include "app/root/shutdown_signals.h"

namespace zelk::app {

// The delay-test URL in force and what follows its change (the proxies action's).
struct TestUrlLinks {
  std::function<std::string(ui::store::Container&)> effectiveTestUrl;
  std::function<void()> onEffectiveTestUrlChanged;
  std::function<void()> pruneStaleDelayCache;
};

// The remote configuration service's side.
struct RemoteConfigLinks {
  // Registers the listener of the configuration in effect; the result ends the registration.
  std::function<std::function<void()>(std::function<void(const std::optional<RemoteConfig>&)>)> listen;
  // The configuration in effect, or none.
  std::function<std::optional<RemoteConfig>()> current;
  // The cached configuration, then a fetch of at most 15 s; never fails.
  std::function<ui::Task<void>()> ensureLoaded;
  // The setup action's debounced apply of the current profile.
  std::function<void()> applyProfileDebounce;
};

struct RootLinks {
  AttachLinks attach;
  TestUrlLinks testUrl;
  RemoteConfigLinks remoteConfig;
  // The system facade's platform kind, started without waiting.
  std::function<void()> initPlatform;
  std::function<void()> onNetworkRestored;
};

class RootApplication {
 public:
  static constexpr std::chrono::seconds kAutoUpdateInterval{1200};

  RootApplication(ui::store::Container& container, Preferences& prefs, BootDecision decision, RootLinks links);
  ~RootApplication();
  RootApplication(const RootApplication&) = delete;
  RootApplication& operator=(const RootApplication&) = delete;

  // The signals and the platform kind now; the attach sequence in a later loop turn.
  void Start();
  // Done once the first attach has finished.
  ui::Future<ui::Unit> attached() const { return attached_.future(); }
  void onConnectivityChanged(const std::vector<ConnectivityResult>& results) {
    connectivity_.onConnectivityChanged(results);
  }
  AttachSequence& attachSequence() { return attach_; }
  ShutdownSignals& signals() { return signals_; }

 private:
  ui::Task<void> AttachAfterFirstFrame();
  // From now on a changed test URL clears the delays and reaches the core, once initialised.
  void BindEffectiveTestUrlListener();
  void ArmAutoUpdate();
  ui::Task<void> AutoUpdate();
  // The store reads the remote configuration again; a subscription User-Agent other than the
  // last one seen applies the profile again, once initialised.
  void OnRemoteConfigChanged();

  ui::store::Container& container_;
  RootLinks links_;
  AttachSequence attach_;
  ShutdownSignals signals_;
  ConnectivityHandler connectivity_;
  ui::Completer<ui::Unit> attached_;
  ui::Timer auto_update_;
  std::string test_url_;
  ui::store::Subscription test_url_sub_;
  std::function<void()> remote_config_unlisten_;
  std::optional<std::string> last_subscribe_ua_;
  ui::TaskScope scope_;  // last: its tasks go first
};

}  // namespace zelk::app
