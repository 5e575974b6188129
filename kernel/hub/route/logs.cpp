#include <time.h>

#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kernel/common/cpus/cpus.h"
#include "kernel/common/log/log.h"
#include "kernel/hub/route/mounts.h"
#include "kernel/hub/web/ticker.h"
#include "kernel/hub/web/websocket.h"

namespace zelk::route {

namespace {

constexpr size_t kLogQueue = 1024;

// Events between the forwarder and the stream; the forwarder never waits for the stream.
struct LogQueue {
  std::mutex mu;
  std::deque<log::Event> events;
  bool closed = false;
  web::Wakeup wake;

  void Push(log::Event e) {
    {
      std::lock_guard lock(mu);
      if (events.size() >= kLogQueue) return;
      events.push_back(std::move(e));
    }
    wake.Wake();
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    wake.Wake();
  }
};

std::optional<log::LogLevel> LevelByName(std::string_view name) {
  static constexpr std::pair<std::string_view, log::LogLevel> kLevels[] = {
      {"debug", log::LogLevel::Debug}, {"info", log::LogLevel::Info},     {"warning", log::LogLevel::Warning},
      {"error", log::LogLevel::Error}, {"silent", log::LogLevel::Silent},
  };
  for (const auto& [n, l] : kLevels) {
    if (n == name) return l;
  }
  return std::nullopt;
}

std::string ClockText() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string Encode(const log::Event& e, bool structured) {
  nlohmann::ordered_json j;
  if (structured) {
    j["time"] = ClockText();
    j["level"] = e.LogLevel == log::LogLevel::Warning ? std::string_view("warn") : log::String(e.LogLevel);
    j["message"] = e.Payload;
    j["fields"] = nlohmann::ordered_json::array();
  } else {
    j["type"] = log::String(e.LogLevel);
    j["payload"] = e.Payload;
  }
  return web::EncodeJSON(j);
}

}  // namespace

web::Task<void> getLogs(web::ExchangePtr ex) {
  auto levelText = ex->req.HasQuery("level") ? ex->req.Query("level") : std::string("info");
  if (levelText.empty()) levelText = "info";
  auto level = LevelByName(levelText);
  if (!level) {
    web::RenderError(*ex->w, 400, web::ErrBadRequest());
    co_return;
  }
  bool structured = ex->req.Query("format") == "structured";

  web::JsonStream stream(ex);
  if (!co_await stream.Start()) co_return;

  auto sub = log::Subscribe();
  auto queue = std::make_shared<LogQueue>();
  // The subscription is read by blocking receives, so the forwarder runs on a thread of its
  // own; it ends when the subscription does.
  std::thread([sub, queue] {
    RunOnProcessCpus();
    while (auto e = sub.Receive()) queue->Push(std::move(*e));
    queue->Close();
  }).detach();
  AfterFuncGuard stopOnEnd(ex->ctx.AfterFunc([queue] { queue->Close(); }));
  // The subscription ends with this frame, also when the loop goes first and destroys it
  // mid-wait: the forwarder's thread would otherwise never see its end and live on.
  struct EndSubscription {
    log::Subscription sub;
    ~EndSubscription() { log::UnSubscribe(sub); }
  } endSubscription{sub};

  for (bool open = true; open;) {
    std::deque<log::Event> batch;
    {
      std::lock_guard lock(queue->mu);
      batch.swap(queue->events);
      open = !queue->closed;
    }
    for (const auto& e : batch) {
      if (e.LogLevel < *level) continue;
      if (!co_await stream.Send(Encode(e, structured))) {
        open = false;
        break;
      }
    }
    if (open && batch.empty()) co_await queue->wake.Wait();
  }
}

}  // namespace zelk::route
