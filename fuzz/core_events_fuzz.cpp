// A frame the core pushes the UI over its session's socket, read as the RPC client reads a
// "message" call (UTF-8, then JSON of bounded nesting, then its "arguments"; a document without
// them stands for the arguments itself), turned into events and delivered to a listener on the
// main loop. Every element that is an object with a known type becomes one event, in order,
// carrying that element's data unchanged; no other element does. A log, a loaded provider and a
// crash reach the listener with the texts they were sent with.
#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json/json_parse.h"
#include "app/common/print/print.h"
#include "app/common/utils/utf8.h"
#include "app/core/events/events.h"
#include "app/core/rpc/rpc.h"
#include "fuzz/check.h"

namespace {

using zelk::app::CoreEvent;
using zelk::app::CoreEventType;
using zelk::ui::Json;

// What the parse must give for one element of the arguments.
std::optional<CoreEvent> ExpectedEvent(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto type = element.find("type");
  if (type == element.end() || !type->is_string()) return std::nullopt;
  auto t = zelk::app::FromName<CoreEventType>(type->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  auto data = element.find("data");
  return CoreEvent{*t, data == element.end() ? Json(nullptr) : *data};
}

struct Recorder : zelk::app::CoreEventListener {
  std::vector<std::string> logs, loaded, crashes;
  size_t delays = 0, requests = 0, geoUpdates = 0;
  void onLog(const zelk::app::Log& l) override { logs.push_back(l.payload); }
  void onDelay(const zelk::app::Delay&) override { ++delays; }
  void onRequest(const zelk::app::TrackerInfo&) override { ++requests; }
  void onLoaded(const std::string& name) override { loaded.push_back(name); }
  void onCrash(const std::string& message) override { crashes.push_back(message); }
  void onGeoUpdate(const std::string&, bool, bool, const std::optional<std::string>&) override { ++geoUpdates; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zelk::ui::commonPrint().SetStderrLevel(zelk::ui::PrintLevel::error);
    zelk::ui::commonPrint().SetSink([](zelk::ui::PrintLevel, const std::string&) {});
    return true;
  }();
  (void)quiet;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  if (!zelk::ui::IsValidUtf8(frame)) return 0;
  auto parsed = zelk::ui::ParseJsonWithin(frame, zelk::ui::kMaxJsonDepth);
  if (!parsed) return 0;
  Json doc = std::move(*parsed);
  Json arguments;
  if (auto it = doc.is_object() ? doc.find("arguments") : doc.end(); doc.is_object() && it != doc.end()) {
    arguments = std::move(*it);
  } else {
    arguments = std::move(doc);
  }

  std::vector<CoreEvent> expected;
  if (arguments.is_array()) {
    for (const Json& el : arguments)
      if (auto ev = ExpectedEvent(el)) expected.push_back(std::move(*ev));
  } else if (auto ev = ExpectedEvent(arguments)) {
    expected.push_back(std::move(*ev));
  }

  std::vector<CoreEvent> events = zelk::app::coreEventsFromData(std::move(arguments));
  ZELK_FUZZ_CHECK(events == expected, "one event for each object of a known type, in order, its data unchanged");

  // Delivered as the RPC client delivers them: queued, then handed out on the main loop.
  zelk::app::CoreEventManager manager;
  Recorder recorder;
  manager.addListener(&recorder);
  for (auto& ev : events) manager.sendEvent(ev);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::vector<std::string> logs, loaded, crashes;
  for (const CoreEvent& ev : events) {
    if (ev.type == CoreEventType::loaded && ev.data.is_string()) loaded.push_back(ev.data.get<std::string>());
    if (ev.type == CoreEventType::crash && ev.data.is_string()) crashes.push_back(ev.data.get<std::string>());
  }
  ZELK_FUZZ_CHECK(recorder.loaded == loaded, "every loaded event with a text reaches the listener");
  ZELK_FUZZ_CHECK(recorder.crashes == crashes, "every crash event with a text reaches the listener");
  // A log whose payload is missing has an empty one; one whose payload is no text is dropped.
  size_t logIndex = 0;
  for (const CoreEvent& ev : events) {
    if (ev.type != CoreEventType::log || !ev.data.is_object() || logIndex >= recorder.logs.size()) continue;
    auto payload = ev.data.find("Payload");
    if (payload != ev.data.end() && !payload->is_string()) continue;
    const std::string sent = payload == ev.data.end() ? "" : payload->get<std::string>();
    if (sent == recorder.logs[logIndex]) ++logIndex;
  }
  ZELK_FUZZ_CHECK(logIndex == recorder.logs.size(), "each log reaches the listener with its own payload, in order");
  manager.dispose();
  return 0;
}
