/*
 * Formats log lines for standard output and publishes each message as an event to subscribers, on
 * top of one process-wide state created on first use. A message passed to Log goes to the
 * fan-out's source first and only then meets the level check that decides on printing. Print and
 * WriteAll then write straight to the descriptor under a lock. Fatal goes directly to Print, so
 * neither the level nor the subscribers affect it. The level's text forms, JSON conversions and
 * the adapters for protocol code build on the same five levels.
 */
#include "kernel/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kernel/log/text_output.h"

namespace zelk::log {

namespace {

// Process-wide state. It is never destroyed: the fan-out thread serves loggers until the
// process ends, including code that logs from static destructors.
struct State {
  // Must stay declared before fanout: members are initialized in declaration order, and fanout's
  // initializer uses source.
  std::shared_ptr<observable::Chan<Event>> source = std::make_shared<observable::Chan<Event>>(0);
  observable::Observable<Event>* fanout = new observable::Observable<Event>(source);
  std::atomic<int> level{static_cast<int>(LogLevel::Info)};

  // Guards the two colour fields and the write itself, so that lines from different threads do not
  // mix even when one takes several writes.
  std::mutex out_mu;
  bool colors_known = false;
  bool colored = false;
};

State& S() {
  static State* state = new State();
  return *state;
}

// A write may take only part of the line: if 60 of 100 bytes go out, the loop carries on with the
// remaining 40.
void WriteAll(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // a closed or broken standard output loses the line, never the process
    }
  }
}

void Print(text::OutLevel level, std::string_view message) {
  State& s = S();
  const std::string ts = text::Timestamp(std::chrono::system_clock::now());
  std::lock_guard lock(s.out_mu);
  // The terminal and the environment are consulted for the first line only; later changes to
  // either have no effect.
  if (!s.colors_known) {
    s.colored = text::ColorsWanted(::isatty(STDOUT_FILENO) == 1, std::getenv("CLICOLOR_FORCE"),
                                   std::getenv("CLICOLOR"));
    s.colors_known = true;
  }
  WriteAll(text::FormatLine(level, ts, message, s.colored));
}

}  // namespace

std::string_view String(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Silent: return "silent";
  }
  return "unknown";
}

Result<LogLevel> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error,
                     LogLevel::Silent}) {
    // Comparing with String keeps one list of words for both directions: "WARNING" is lowered and
    // matches, while "unknown" is refused because no listed level yields it.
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
  // Filled aside first, so a missing key or a bad level throws with e still unchanged.
  Event out;
  j.at("LogLevel").get_to(out.LogLevel);
  j.at("Payload").get_to(out.Payload);
  e = std::move(out);
}

void SetLevel(LogLevel level) { S().level.store(static_cast<int>(level), std::memory_order_relaxed); }

LogLevel Level() { return static_cast<LogLevel>(S().level.load(std::memory_order_relaxed)); }

Subscription Subscribe() {
  // The log source is never closed, so subscribing cannot fail.
  return *S().fanout->Subscribe();
}

void UnSubscribe(const Subscription& sub) { S().fanout->UnSubscribe(sub); }

void Log(LogLevel level, std::string message) {
  State& s = S();
  // Silent and unknown levels are never printed: no copy for them.
  const bool printable = level >= LogLevel::Debug && level <= LogLevel::Error;
  // Copied before the message is moved into the event below.
  std::string printed = printable ? message : std::string();
  // Subscribers first: the event reaches them before the line is printed.
  s.source->Send(Event{level, std::move(message)});
  // The level is read after the send. At Warning (2) an Info (1) message stops here though
  // subscribers have it; at Silent (4) even Error (3) is not printed.
  if (!printable || static_cast<int>(level) < s.level.load(std::memory_order_relaxed)) return;
  switch (level) {
    case LogLevel::Debug: Print(text::OutLevel::Debug, printed); break;
    case LogLevel::Info: Print(text::OutLevel::Info, printed); break;
    case LogLevel::Warning: Print(text::OutLevel::Warning, printed); break;
    case LogLevel::Error: Print(text::OutLevel::Error, printed); break;
    default: break;
  }
}

void Fatal(std::string message) {
  Print(text::OutLevel::Fatal, message);
  // Skips static destructors and exit handlers; the line is already out, as Print does not go
  // through stdio buffers.
  std::_Exit(1);
}

void protocolLogger::Write(Level level, std::string message) const {
  switch (level) {
    case Level::Trace:
    case Level::Debug: Log(LogLevel::Debug, std::move(message)); break;
    case Level::Info: Log(LogLevel::Info, std::move(message)); break;
    case Level::Warn: Log(LogLevel::Warning, std::move(message)); break;
    case Level::Error: Log(LogLevel::Error, std::move(message)); break;
    case Level::Fatal:
    case Level::Panic: Fatal(std::move(message));
  }
}

// Info becomes a debug event for subscribers too, and at the default Info level it is not printed.
void protocolInfoToDebugLogger::Write(Level level, std::string message) const {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
    case Level::Info: Log(LogLevel::Debug, std::move(message)); break;
    case Level::Warn: Log(LogLevel::Warning, std::move(message)); break;
    case Level::Error: Log(LogLevel::Error, std::move(message)); break;
    case Level::Fatal:
    case Level::Panic: Fatal(std::move(message));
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
