// AppLogFeed: the lines the UI logs (masked, as the logging facade prints them) join the log
// list as the application's own entries, at their level, once the application has attached.
// A line enters one loop turn after it was logged, never in the middle of a build, and lines
// enter in the order they were logged. A line logged before the attach is only printed. The
// feed may hear lines from any thread; the list is touched on the main loop only.
#pragma once

#include <memory>

#include "app/common/print/print.h"
#include "app/store/store.h"

namespace zelk::app {

class AppLogFeed {
 public:
  // Installs itself as the logging facade's sink; the sink it replaces still hears every line.
  explicit AppLogFeed(ui::store::Container& container);
  // Gives the facade back its former sink unless another one has replaced the feed's since;
  // lines still on their way are dropped.
  ~AppLogFeed();
  AppLogFeed(const AppLogFeed&) = delete;
  AppLogFeed& operator=(const AppLogFeed&) = delete;

 private:
  struct Sink;

  // The container while the feed lives; posted lines find it gone afterwards.
  std::shared_ptr<ui::store::Container*> target_;
  ui::CommonPrint::Sink previous_;
};

}  // namespace zelk::app
