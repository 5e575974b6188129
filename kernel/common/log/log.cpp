#include "kernel/common/log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "kernel/common/log/console.h"
#include "kernel/common/log/text_output.h"
#include "kernel/common/observable/ring.h"

namespace zelk::log {

namespace detail {
constinit Gate gate;
}  // namespace detail

namespace {

using detail::gate;

// Events waiting for the fan-out; it only copies them into subscriber queues, so this fills
// only in a burst that outruns it.
constexpr size_t kSourceCapacity = 1024;
// The fan-out takes what gathered in this long at once, so that a line a connection does not
// cost a wake-up each.
constexpr std::chrono::microseconds kSourceGather = std::chrono::milliseconds(2);

// Process-wide state. It is never destroyed: its threads serve loggers until the process ends,
// including code that logs from static destructors.
struct State;
State& S();

struct State {
  // A clean exit writes out what is still queued.
  State() {
    std::atexit([] { S().console.Drain(std::chrono::seconds(2)); });
  }

  std::shared_ptr<observable::Ring<Event>> source =
      std::make_shared<observable::Ring<Event>>(kSourceCapacity, kSourceGather);
  observable::Observable<Event>* fanout = new observable::Observable<Event>(source);
  // Events that the full source refused: lost to every subscriber.
  std::atomic<uint64_t> refused{0};
  Console console{Console::Options{
      .fd = STDOUT_FILENO,
      .lost_events = [this] { return refused.load(std::memory_order_relaxed) + fanout->Dropped(); },
  }};
};

State& S() {
  static State* state = new State();
  return *state;
}

std::optional<text::OutLevel> OutLevelOf(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return text::OutLevel::Debug;
    case LogLevel::Info:
      return text::OutLevel::Info;
    case LogLevel::Warning:
      return text::OutLevel::Warning;
    case LogLevel::Error:
      return text::OutLevel::Error;
    default:
      return std::nullopt;  // silent and unknown levels are never printed
  }
}

}  // namespace

std::string_view String(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
    case LogLevel::Silent:
      return "silent";
  }
  return "unknown";
}

Result<LogLevel> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error, LogLevel::Silent}) {
    if (lower == String(l)) return l;
  }
  return Fail(Error("invalid log-level", ErrorKind::kInvalidArgument));
}

Result<void> UnmarshalText(std::string_view text, LogLevel& level) {
  auto l = ParseLevel(text);
  if (!l) return Fail(std::move(l.error()));
  level = *l;
  return {};
}

void to_json(nlohmann::json& j, const LogLevel& level) { j = std::string(String(level)); }

void from_json(const nlohmann::json& j, LogLevel& level) {
  auto l = ParseLevel(j.get<std::string>());
  if (!l) throw nlohmann::json::other_error::create(501, l.error().Message(), &j);
  level = *l;
}

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json{{"LogLevel", e.LogLevel}, {"Payload", e.Payload}};
}

void from_json(const nlohmann::json& j, Event& e) {
  Event out;
  j.at("LogLevel").get_to(out.LogLevel);
  j.at("Payload").get_to(out.Payload);
  e = std::move(out);
}

void SetLevel(LogLevel level) { gate.level.store(static_cast<int>(level), std::memory_order_relaxed); }

LogLevel Level() { return static_cast<LogLevel>(gate.level.load(std::memory_order_relaxed)); }

Subscription Subscribe() {
  // The log source is never closed, so subscribing cannot fail.
  Subscription sub = *S().fanout->Subscribe();
  gate.subscribers.fetch_add(1, std::memory_order_relaxed);
  return sub;
}

void UnSubscribe(const Subscription& sub) {
  if (S().fanout->UnSubscribe(sub)) gate.subscribers.fetch_sub(1, std::memory_order_relaxed);
}

void Log(LogLevel level, std::string message) {
  const bool publish = gate.subscribers.load(std::memory_order_relaxed) != 0;
  const auto out = detail::Printed(level) ? OutLevelOf(level) : std::nullopt;
  if (!publish && !out) return;
  State& s = S();
  const auto now = out ? Console::Clock::now() : Console::Clock::time_point();
  if (publish) {
    Event event{level, out ? message : std::move(message)};
    if (!s.source->TryPush(std::move(event))) s.refused.fetch_add(1, std::memory_order_relaxed);
  }
  if (out) s.console.Print(*out, now, std::move(message));
}

bool Flush(std::chrono::milliseconds timeout) { return S().console.Flush(timeout); }

void Fatal(std::string message) {
  State& s = S();
  s.console.Drain(std::chrono::seconds(1));
  s.console.WriteNow(text::OutLevel::Fatal, Console::Clock::now(), message);
  std::_Exit(1);
}

void ContextLogger::Write(Level level, std::string message) const {
  // Qualified: the plain name is this class's own Fatal, which would come back here.
  if (level == Level::Fatal || level == Level::Panic) log::Fatal(std::move(message));
  Log(LevelOf(level), std::move(message));
}

LogLevel protocolLogger::LevelOf(Level level) const {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
      return LogLevel::Debug;
    case Level::Info:
      return LogLevel::Info;
    case Level::Warn:
      return LogLevel::Warning;
    default:
      return LogLevel::Error;
  }
}

LogLevel protocolInfoToDebugLogger::LevelOf(Level level) const {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
    case Level::Info:
      return LogLevel::Debug;
    case Level::Warn:
      return LogLevel::Warning;
    default:
      return LogLevel::Error;
  }
}

const ContextLogger& ProtocolLogger() {
  static const protocolLogger logger;
  return logger;
}

const ContextLogger& ProtocolInfoToDebugLogger() {
  static const protocolInfoToDebugLogger logger;
  return logger;
}

}  // namespace zelk::log
