// The tray client: shows and hides the tray through its native side, one call at a time in the
// order asked for, skips a tray that has not changed, picks the sharpest icon file, and turns
// the native side's callbacks into tray events and menu actions. On the main loop only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/async/stream.h"
#include "app/common/async/task.h"
#include "app/common/error/error.h"
#include "app/common/schedule/job_chain.h"
#include "app/tray/tray_codec.h"

namespace zelk::app {

// The native side of the tray: "show" with the encoded tray (answers true once the icon is
// shown) and "hide".
class TrayChannel {
 public:
  virtual ~TrayChannel() = default;
  virtual ui::Task<ui::Result<nlohmann::ordered_json>> invoke(std::string method, nlohmann::ordered_json args) = 0;
};

class Tray {
 public:
  // assetsRoot: the folder that holds the application's assets ("assets/images/icon.png").
  Tray(std::shared_ptr<TrayChannel> channel, std::string assetsRoot, std::string id);

  ui::Future<ui::Result<void>> show(TrayDescription description);
  ui::Future<ui::Result<void>> hide();
  // Has no effect on this platform.
  ui::Future<ui::Result<void>> openMenu();
  ui::Stream<TrayEvent> events() const { return events_.stream(); }

  // A call from the native side: "onIconActivated", "onMenuRequested", "onMenuItemSelected".
  void handleNativeCall(const std::string& method, const nlohmann::ordered_json& args);

  bool shown() const { return shown_; }
  // The absolute path of the largest of the 4.0x, 3.0x, 2.0x and 1.0x variants that exists,
  // else of the asset itself.
  std::string resolveIconPath(const std::string& asset) const;

 private:
  ui::Task<ui::Result<void>> ShowNow(TrayDescription description);
  ui::Task<ui::Result<void>> HideNow();

  std::shared_ptr<TrayChannel> channel_;
  std::string assets_root_;
  std::string id_;
  ui::StreamController<TrayEvent> events_{true};
  std::shared_ptr<const std::map<int64_t, TrayMenuItem>> handlers_;
  std::optional<std::string> signature_;
  bool shown_ = false;
  ui::JobChain calls_;  // last: show and hide reach the native side one at a time, in order
};

// The base name of the running executable without its extension.
std::string TrayStableId();

}  // namespace zelk::app
