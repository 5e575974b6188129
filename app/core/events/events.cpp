/*
 * Turns the core's pushed JSON into typed events and hands them to the registered listeners.
 * coreEventsFromData checks an event's type but passes its data on unchecked; Dispatch parses the
 * data at delivery, again for each listener, so malformed data shows up there as a logged failure.
 * Between the two, sendEvent puts the event on the manager's stream, whose subscription calls
 * Deliver. Once the manager is disposed, further events and new listeners are ignored.
 */
#include "app/core/events/events.h"

#include <algorithm>

#include "app/common/print/print.h"
#include "app/common/utils/shown_value.h"
#include "app/common/utils/utf8.h"

namespace zelk::app {
namespace {

using ui::commonPrint;
using ui::PrintLevel;

// Parses the event's data and calls the matching listener method once the parse has succeeded. Bad
// data comes back as a failure, which Deliver logs with the event's name.
ui::Result<void> Dispatch(CoreEventListener& l, const CoreEvent& ev) {
  auto object = [&]() -> ui::Result<void> {
    if (!ev.data.is_object()) return ui::Fail(ui::Error::Format("event data is not an object"));
    return {};
  };
  auto text = [&]() -> ui::Result<std::string> {
    if (!ev.data.is_string()) return ui::Fail(ui::Error::Format("event data is not a text"));
    return ev.data.get<std::string>();
  };
  switch (ev.type) {
    case CoreEventType::log: {
      if (auto o = object(); !o) return o;
      auto log = Log::fromJson(ev.data);
      if (!log) return ui::Fail(log.error());
      l.onLog(*log);
      return {};
    }
    case CoreEventType::delay: {
      if (auto o = object(); !o) return o;
      auto d = Delay::fromJson(ev.data);
      if (!d) return ui::Fail(d.error());
      l.onDelay(*d);
      return {};
    }
    case CoreEventType::request: {
      if (auto o = object(); !o) return o;
      auto t = TrackerInfo::fromJson(ev.data);
      if (!t) return ui::Fail(t.error());
      l.onRequest(*t);
      return {};
    }
    case CoreEventType::loaded: {
      auto name = text();
      if (!name) return ui::Fail(name.error());
      l.onLoaded(*name);
      return {};
    }
    case CoreEventType::crash: {
      auto msg = text();
      if (!msg) return ui::Fail(msg.error());
      l.onCrash(*msg);
      return {};
    }
    case CoreEventType::geoUpdate: {
      if (auto o = object(); !o) return o;
      ui::JsonReader r(ev.data, "geoUpdate");
      std::string type = r.RequiredString("type");
      // Bool would hide a missing key behind its default of false, so the key's presence is
      // checked first. The reader's state is tested once, after the last read and before the
      // listener is called.
      if (!r.Has("updating")) r.Fail("geoUpdate.updating: required key is missing");
      bool updating = r.Bool("updating", false);
      bool skipped = r.Bool("skipped", false);
      auto error = r.OptString("error");
      if (!r.ok()) return ui::Fail(r.error());
      l.onGeoUpdate(type, updating, skipped, error);
      return {};
    }
  }
  return {};
}

// An unknown event type as the log line names it. The line stays short: a text is cut at a
// character within ui::kShownValueBytes, a list or an object is named by its kind alone (written
// out, it is as long and as deeply nested as a frame allows, and the writer recurses).
std::string ShownType(const Json* type) {
  // A null pointer means the event had no "type" key; a type that is JSON null takes the dump path
  // below and reads the same.
  if (!type) return "null";
  if (type->is_structured()) return std::string("(") + type->type_name() + ")";
  if (!type->is_string()) return type->dump();
  const auto& text = type->get_ref<const std::string&>();
  const std::string_view kept = ui::Utf8PrefixWithin(text, ui::kShownValueBytes);
  // Dumping the kept part quotes and escapes it, so a line break in the type cannot split the log
  // line. The dots go after the closing quote, and only when something was cut.
  return Json(std::string(kept)).dump() + (kept.size() < text.size() ? "..." : "");
}

}  // namespace

std::vector<CoreEvent> coreEventsFromData(Json arguments) {
  std::vector<CoreEvent> out;
  // Each event's data is moved out of the arguments: a flood of log lines copied every line's
  // whole tree once more.
  auto take = [&out](Json& el) {
    if (!el.is_object()) return;
    auto type = el.find("type");
    // Stays empty for a missing type, a type that is not a string and an unknown name alike, so
    // all three take the logging path below.
    std::optional<CoreEventType> t;
    if (type != el.end() && type->is_string()) t = FromName<CoreEventType>(type->get_ref<const std::string&>());
    if (!t) {
      commonPrint().log(
          "Unable to parse Core event: unknown event type " + ShownType(type == el.end() ? nullptr : &*type),
          PrintLevel::error);
      return;
    }
    // An event without data is kept with null: {"type":"crash"} yields an event here, and Dispatch
    // then fails it with "event data is not a text".
    auto data = el.find("data");
    out.push_back(CoreEvent{*t, data == el.end() ? Json(nullptr) : std::move(*data)});
  };
  if (!arguments.is_array()) {
    take(arguments);
    return out;
  }
  out.reserve(arguments.size());
  for (auto& el : arguments) take(el);
  return out;
}

CoreEventManager::CoreEventManager() {
  sub_ = stream_.stream().Listen([this](const CoreEvent& ev) { Deliver(ev); });
}

CoreEventManager& CoreEventManager::instance() {
  static auto* manager = new CoreEventManager;  // lives until the process ends
  return *manager;
}

void CoreEventManager::sendEvent(CoreEvent event) {
  if (disposed_ || stream_.IsClosed()) return;
  stream_.Add(std::move(event));
}

void CoreEventManager::addListener(CoreEventListener* listener) {
  // The pointer is stored as it is and not owned, so a listener must be removed before it is
  // destroyed. One added twice is called twice per event, and removeListener takes out one entry
  // at a time.
  if (!disposed_) listeners_.push_back(listener);
}

void CoreEventManager::removeListener(CoreEventListener* listener) {
  auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it != listeners_.end()) listeners_.erase(it);
}

void CoreEventManager::dispose() {
  if (disposed_) return;
  // Set before the rest so that a Deliver loop still running, when a listener calls dispose, stops
  // before its next listener.
  disposed_ = true;
  sub_.Cancel();
  listeners_.clear();
  stream_.Close();
}

void CoreEventManager::Deliver(const CoreEvent& ev) {
  // Iterates over a copy because a listener may add or remove listeners while it is called, which
  // would invalidate iterators into listeners_. One added during delivery first hears the next
  // event.
  auto snapshot = listeners_;
  for (CoreEventListener* l : snapshot) {
    if (disposed_) return;
    // A listener removed meanwhile is not called.
    if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end()) continue;
    ui::Result<void> r;
    // A throwing listener is turned into a logged failure, so the listeners after it still get the
    // event.
    try {
      r = Dispatch(*l, ev);
    } catch (...) {
      r = ui::Fail(ui::Error::FromCurrentException());
    }
    if (!r) {
      commonPrint().log("Unable to dispatch Core event " + std::string(Name(ev.type)) + ": " + r.error().Message(),
                        PrintLevel::error);
    }
  }
}

}  // namespace zelk::app
