// The application-state holders of the store: what the core reports (groups, providers,
// delays), the marks of running updates and pending delay tests, the link state
// and run time, view measurements and the views derived from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/utils/fixed_list.h"
#include "app/models/common.h"
#include "app/models/core.h"
#include "app/models/derived/derived_state.h"
#include "app/settings/config.h"
#include "app/store/store.h"

namespace zelk::app {

// The core facade (app/core/controller/core_controller.h) is only named here: its header
// would cost every unit that reads a holder.
class CoreController;

// A holder whose state starts as T's default and is replaced through setValue and update.
template <class T>
class Holding : public ui::store::Notifier<T> {
 public:
  T Build(ui::store::Ref&) override;
};

template <class T>
T Holding<T>::Build(ui::store::Ref&) {
  return T{};
}

class TotalTraffic : public Holding<Traffic> {};
// The last traffic samples of the running proxy, oldest first.
class Traffics : public ui::store::Notifier<ui::FixedList<Traffic>> {
 public:
  static constexpr size_t kCapacity = 30;
  ui::FixedList<Traffic> Build(ui::store::Ref&) override { return ui::FixedList<Traffic>(kCapacity); }
  // A sample equal to the last one is dropped; nothing happens once the holder is disposed.
  void addTraffic(Traffic traffic);
  // An empty list of the same capacity, so that listeners hear of it.
  void clear();
};
class Groups : public Holding<std::vector<Group>> {};
class CheckIpNum : public Holding<int64_t> {
 public:
  // Every increment asks for the public address to be detected again.
  void add() { setValue(value() + 1); }
};
class SortNum : public Holding<int64_t> {};
class Version : public Holding<int64_t> {};
// Milliseconds the proxy has run; none while it is stopped.
class RunTime : public Holding<std::optional<int64_t>> {};
class CoreStatusHolder : public ui::store::Notifier<CoreStatus> {
 public:
  CoreStatus Build(ui::store::Ref&) override { return CoreStatus::disconnected; }
};
class AuthorizedTunEnable : public Holding<TunAuthorizationState> {};
class Init : public Holding<bool> {};
class CurrentPageLabel : public Holding<PageLabel> {};
class ViewSize : public Holding<WindowProps::Size> {};
class SideWidth : public Holding<double> {};
class LocalIp : public Holding<std::optional<std::string>> {};
class CurrentSSID : public Holding<std::optional<std::string>> {};
// The locale the localisation has loaded; none until the locale manager saw one.
class LoadedLocale : public Holding<std::optional<std::string>> {};
class BatteryOptimizationDisable : public Holding<bool> {};

// How the toolkit paints the system's bars (colours as ARGB, the brightness of their icons);
// none leaves a part to the desktop, which is all a desktop window ever does.
struct SystemUiOverlayStyle {
  std::optional<uint32_t> statusBarColor;
  std::optional<Brightness> statusBarIconBrightness;
  std::optional<uint32_t> systemNavigationBarColor;
  std::optional<Brightness> systemNavigationBarIconBrightness;
  bool operator==(const SystemUiOverlayStyle&) const = default;
};
class SystemUiOverlayStyleState : public Holding<SystemUiOverlayStyle> {};

class Providers : public Holding<std::vector<ExternalProvider>> {
 public:
  // Replaces the provider of the same name; a provider not in the list is never added.
  void setProvider(std::optional<ExternalProvider> provider);
  // The core's list; empty when the call fails.
  ui::Future<ui::Unit> syncProviders();

 private:
  ui::Task<void> Sync();
  ui::TaskScope scope_;
};

// Test URL to proxy name to the delay as shown (already scaled), or none.
class DelayDataSource : public Holding<DelayMap> {
 public:
  // A positive value is shown as 0.3 of it, rounded half away from zero; nothing changes
  // when the shown value is already there.
  void setDelay(const Delay& delay);
};

// The delay-test keys (test URL and proxy name joined by NUL) with a test in flight; counted,
// so that overlapping batches keep a key until the last one releases it.
class PendingDelayTests : public ui::store::Notifier<std::set<std::string>> {
 public:
  std::set<std::string> Build(ui::store::Ref&) override { return {}; }
  void acquire(const std::set<std::string>& keys);
  void release(const std::vector<std::string>& keys);
  void clear();

 private:
  void Publish();
  std::map<std::string, int64_t> counts_;
};

// The keys of running updates. Marks of the core scope end whenever the link to the core is
// not connected, since the core can no longer report their end.
class UpdatingKeys : public ui::store::Notifier<std::set<std::string>> {
 public:
  std::set<std::string> Build(ui::store::Ref& ref) override;
  // Every replaced state notifies; the state is replaced only when its keys change.
  bool UpdateShouldNotify(const std::set<std::string>&, const std::set<std::string>&) const override { return true; }
  int64_t start(const std::string& key);
  void stop(const std::string& key, int64_t token);
  void stopKeys(const std::vector<std::string>& keys);

 private:
  void Discard(const std::vector<std::string>& keys);
  std::map<std::string, std::set<int64_t>> tokens_;
  std::map<std::string, UpdatingScope> scopes_;
  int64_t last_token_ = 0;
};

extern const ui::store::NotifierProvider<TotalTraffic> totalTrafficProvider;
extern const ui::store::NotifierProvider<Traffics> trafficsProvider;
extern const ui::store::NotifierProvider<Providers> providersProvider;
extern const ui::store::NotifierProvider<Groups> groupsProvider;
extern const ui::store::NotifierProvider<DelayDataSource> delayDataSourceProvider;
extern const ui::store::NotifierProvider<PendingDelayTests> pendingDelayTestsProvider;
extern const ui::store::NotifierProvider<UpdatingKeys> updatingKeysProvider;
extern const ui::store::NotifierProvider<CheckIpNum> checkIpNumProvider;
extern const ui::store::NotifierProvider<SortNum> sortNumProvider;
extern const ui::store::NotifierProvider<Version> versionProvider;
extern const ui::store::NotifierProvider<RunTime> runTimeProvider;
extern const ui::store::NotifierProvider<CoreStatusHolder> coreStatusProvider;
extern const ui::store::NotifierProvider<AuthorizedTunEnable> authorizedTunEnableProvider;
extern const ui::store::NotifierProvider<Init> initProvider;
extern const ui::store::NotifierProvider<CurrentPageLabel> currentPageLabelProvider;
extern const ui::store::NotifierProvider<ViewSize> viewSizeProvider;
extern const ui::store::NotifierProvider<SideWidth> sideWidthProvider;
extern const ui::store::NotifierProvider<LocalIp> localIpProvider;
extern const ui::store::NotifierProvider<CurrentSSID> currentSSIDProvider;
extern const ui::store::NotifierProvider<LoadedLocale> loadedLocaleProvider;
extern const ui::store::NotifierProvider<BatteryOptimizationDisable> batteryOptimizationDisableProvider;
extern const ui::store::NotifierProvider<SystemUiOverlayStyleState> systemUiOverlayStyleStateProvider;

extern const ui::store::DerivedProvider<double> viewWidthProvider;
// Up to 600 wide: mobile; up to 840: laptop; wider (or not a number): desktop.
extern const ui::store::DerivedProvider<ViewMode> viewModeProvider;
extern const ui::store::DerivedProvider<bool> isMobileViewProvider;
extern const ui::store::DerivedFamily<bool, std::string> isUpdatingProvider;
extern const ui::store::DerivedProvider<CoreController*> coreHandlerProvider;

// The view mode of a width.
ViewMode ViewModeOf(double width);
// The delay as shown: 0.3 of a positive value, rounded half away from zero.
std::optional<int64_t> ShownDelay(std::optional<int64_t> value);

}  // namespace zelk::app

// The holders' bases of these state types are compiled once, in app_state.cpp: every unit of the UI
// reads these holders, and each compiled their Build and comparison again.
extern template class zelk::ui::store::Notifier<zelk::ui::FixedList<zelk::app::Traffic>>;
extern template class zelk::ui::store::Notifier<zelk::app::CoreStatus>;
extern template class zelk::ui::store::Notifier<std::set<std::string>>;
extern template class zelk::ui::store::Notifier<zelk::app::Traffic>;
extern template class zelk::app::Holding<zelk::app::Traffic>;
extern template class zelk::ui::store::Notifier<std::vector<zelk::app::Group>>;
extern template class zelk::app::Holding<std::vector<zelk::app::Group>>;
extern template class zelk::ui::store::Notifier<int64_t>;
extern template class zelk::app::Holding<int64_t>;
extern template class zelk::ui::store::Notifier<std::optional<int64_t>>;
extern template class zelk::app::Holding<std::optional<int64_t>>;
extern template class zelk::ui::store::Notifier<zelk::app::TunAuthorizationState>;
extern template class zelk::app::Holding<zelk::app::TunAuthorizationState>;
extern template class zelk::ui::store::Notifier<bool>;
extern template class zelk::app::Holding<bool>;
extern template class zelk::ui::store::Notifier<zelk::app::PageLabel>;
extern template class zelk::app::Holding<zelk::app::PageLabel>;
extern template class zelk::ui::store::Notifier<zelk::app::WindowProps::Size>;
extern template class zelk::app::Holding<zelk::app::WindowProps::Size>;
extern template class zelk::ui::store::Notifier<double>;
extern template class zelk::app::Holding<double>;
extern template class zelk::ui::store::Notifier<std::optional<std::string>>;
extern template class zelk::app::Holding<std::optional<std::string>>;
extern template class zelk::ui::store::Notifier<zelk::app::SystemUiOverlayStyle>;
extern template class zelk::app::Holding<zelk::app::SystemUiOverlayStyle>;
extern template class zelk::ui::store::Notifier<std::vector<zelk::app::ExternalProvider>>;
extern template class zelk::app::Holding<std::vector<zelk::app::ExternalProvider>>;
extern template class zelk::ui::store::Notifier<zelk::app::DelayMap>;
extern template class zelk::app::Holding<zelk::app::DelayMap>;
