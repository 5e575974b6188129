// ConnectivityManager: hands every change of the machine's connectivity to the root, and keeps
// the current Wi-Fi name (SSID) in the store while it matters: only on Wi-Fi and only while
// the list of excluded networks is not empty; otherwise the name is none and nobody is asked.
// Reads may overlap: the last one started wins, earlier answers are dropped.
// Lives as long as the root of the UI. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/async/stream.h"
#include "app/network/network.h"
#include "app/store/store.h"

namespace zelk::app {

using ReadSsid = std::function<ui::Task<ui::Result<std::optional<std::string>>>()>;

class ConnectivityManager {
 public:
  using OnConnectivityChanged = std::function<void(const std::vector<ConnectivityResult>&)>;

  // Listens to the changes and the excluded-network list at once. readSsid: the Wi-Fi name's
  // reader; unset: the process-wide one, taken at its first use.
  ConnectivityManager(ui::store::Container& container, ui::Stream<std::vector<ConnectivityResult>> changes,
                      OnConnectivityChanged onChanged, ReadSsid readSsid = {});
  ~ConnectivityManager();
  ConnectivityManager(const ConnectivityManager&) = delete;
  ConnectivityManager& operator=(const ConnectivityManager&) = delete;

  // Ends both subscriptions; answers still on their way are dropped. Idempotent.
  void dispose();
  bool mounted() const { return mounted_; }

 private:
  void HandleResults(const std::vector<ConnectivityResult>& results);
  ui::Task<void> UpdateSsid();
  bool PublishSsid(int64_t generation, std::optional<std::string> ssid);

  ui::store::Container& container_;
  OnConnectivityChanged on_changed_;
  ReadSsid read_ssid_;
  int64_t generation_ = 0;
  bool on_wifi_ = false;
  bool mounted_ = true;
  ui::Subscription subscription_;
  ui::store::Subscription excluded_sub_;
  ui::TaskScope scope_;  // last: its tasks go first
};

}  // namespace zelk::app
