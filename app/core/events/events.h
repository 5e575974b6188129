// Events the core pushes (log lines, delay results, new connections, loaded providers, geo
// updates) and the crash events of the core's life cycle, delivered to the registered
// listeners on the main loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/models/common.h"
#include "app/models/core.h"

namespace zelk::app {

struct CoreEvent {
  CoreEventType type = CoreEventType::log;
  Json data;
  bool operator==(const CoreEvent&) const = default;
  Json toJson() const { return Json{{"type", std::string(Name(type))}, {"data", data}}; }
};

// The "arguments" of a pushed "message" call; a value that is not a list counts as a list of
// one. Elements that are not objects are skipped; malformed ones are logged and skipped.
std::vector<CoreEvent> coreEventsFromData(Json arguments);

class CoreEventListener {
 public:
  virtual ~CoreEventListener() = default;
  virtual void onLog(const Log&) {}
  virtual void onDelay(const Delay&) {}
  virtual void onRequest(const TrackerInfo&) {}
  virtual void onLoaded(const std::string& /*providerName*/) {}
  virtual void onCrash(const std::string& /*message*/) {}
  virtual void onGeoUpdate(const std::string& /*type*/, bool /*updating*/, bool /*skipped*/,
                           const std::optional<std::string>& /*error*/) {}
};

class CoreEventManager {
 public:
  CoreEventManager();
  static CoreEventManager& instance();

  // Queues the event for delivery in a later turn; ignored once disposed. Never fails.
  void sendEvent(CoreEvent event);
  void addListener(CoreEventListener* listener);
  void removeListener(CoreEventListener* listener);
  void dispose();
  bool disposed() const { return disposed_; }

 private:
  void Deliver(const CoreEvent& event);

  bool disposed_ = false;
  ui::StreamController<CoreEvent> stream_;
  ui::Subscription sub_;
  std::vector<CoreEventListener*> listeners_;
};

inline CoreEventManager& coreEventManager() { return CoreEventManager::instance(); }

}  // namespace zelk::app
