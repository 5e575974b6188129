// The triggers the application state manager reacts to: when to check the public address,
// when to refresh the proxy groups, and whether the desktop window has the focus.
#pragma once

#include <cstdint>

#include "app/models/derived/derived_state.h"
#include "app/store/store.h"

namespace zelk::app {

// Whether the desktop window is in front; the window container keeps it current.
class DesktopWindowFocused : public ui::store::Notifier<bool> {
 public:
  bool Build(ui::store::Ref&) override { return true; }
  void setFocused(bool focused) {
    if (value() != focused) setValue(focused);
  }
};

extern const ui::store::NotifierProvider<DesktopWindowFocused> desktopWindowFocusedProvider;

// (initialised, IP-check counter, the dashboard shows the network-detection widget).
extern const ui::store::DerivedProvider<VM3<bool, int64_t, bool>> checkIpProvider;
// (the proxies page is current, the sort counter, the proxies page's sort type).
extern const ui::store::DerivedProvider<VM3<bool, int64_t, ProxiesSortType>> needUpdateGroupsProvider;

}  // namespace zelk::app
