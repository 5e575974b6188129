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
    case ui::PrintLevel::debug: return LogLevel::debug;
    case ui::PrintLevel::info: return LogLevel::info;
    case ui::PrintLevel::warning: return LogLevel::warning;
    case ui::PrintLevel::error: return LogLevel::error;
  }
  return LogLevel::info;
}

}  // namespace

AppLogFeed::AppLogFeed(ui::store::Container& container)
    : target_(std::make_shared<ui::store::Container*>(&container)) {
  previous_ = ui::commonPrint().SetSink({});
  ui::CommonPrint::Sink chained = previous_;
  ui::commonPrint().SetSink([target = std::weak_ptr(target_), chained](ui::PrintLevel level, const std::string& text) {
    if (chained) chained(level, text);
    // The attached flag belongs to the main loop: a line from elsewhere is tested when it lands.
    if (ui::IsMainThread() && !globalState().attached) return;
    ui::Post([target, level, line = "[APP] " + text] {
      auto alive = target.lock();
      if (!alive || !globalState().attached) return;
      Log log = Log::app(line);
      log.logLevel = LogLevelOf(level);
      (*alive)->notifier(logsProvider).addLog(log);
    });
  });
}

AppLogFeed::~AppLogFeed() {
  target_.reset();
  ui::commonPrint().SetSink(std::move(previous_));
}

}  // namespace zelk::app
