#include "app/manager/app_log/app_log_feed.h"

#include <string>
#include <utility>

#include "app/common/async/loop.h"
#include "app/models/common.h"
#include "app/providers/core_lists.h"
#include "app/state/global_state.h"

namespace zelk::app {
namespace {

LogLevel LogLevelOf(ui::PrintLevel level) {
  switch (level) {
    case ui::PrintLevel::debug:
      return LogLevel::debug;
    case ui::PrintLevel::info:
      return LogLevel::info;
    case ui::PrintLevel::warning:
      return LogLevel::warning;
    case ui::PrintLevel::error:
      return LogLevel::error;
  }
  return LogLevel::info;
}

}  // namespace

// The feed's sink, a type of its own so that the feed can tell whether it is still installed.
struct AppLogFeed::Sink {
  const AppLogFeed* owner;
  std::weak_ptr<ui::store::Container*> target;
  ui::CommonPrint::Sink chained;

  void operator()(ui::PrintLevel level, const std::string& text) const {
    if (chained) chained(level, text);
    // The attached flag belongs to the main loop: a line from elsewhere is tested when it lands.
    if (ui::IsMainThread() && !globalState().attached) return;
    ui::Post([target = target, level, line = "[APP] " + text] {
      auto alive = target.lock();
      if (!alive || !globalState().attached) return;
      Log log = Log::app(line);
      log.logLevel = LogLevelOf(level);
      (*alive)->notifier(logsProvider).addLog(log);
    });
  }
};

AppLogFeed::AppLogFeed(ui::store::Container& container) : target_(std::make_shared<ui::store::Container*>(&container)) {
  previous_ = ui::commonPrint().SetSink({});
  ui::commonPrint().SetSink(Sink{this, target_, previous_});
}

AppLogFeed::~AppLogFeed() {
  target_.reset();
  // A sink installed after the feed stays: it has taken over, and the one the feed chained to
  // may be gone by now.
  (void)ui::commonPrint().SetSinkIf(
      [this](const ui::CommonPrint::Sink& current) {
        const Sink* ours = current.target<Sink>();
        return ours != nullptr && ours->owner == this;
      },
      std::move(previous_));
}

}  // namespace zelk::app
