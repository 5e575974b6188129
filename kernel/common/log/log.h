// Kernel logging. Each level function formats its message, hands it as an Event to the log
// fan-out (every subscriber gets every event, whatever the level) and prints it to standard
// output when its level is at or above the current one. Callers write their own component tag
// ("[DNS] ..."); nothing is added here.
//
//   log::Infoln("[DNS] resolved {} in {}ms", host, ms);
//
// Logging never waits, so it is safe on an I/O thread: a message that nobody would see (below
// the level, and no subscriber) is not even formatted; a published event goes into a bounded
// ring; standard output is written by a thread of its own. A subscriber whose queue is full,
// or a standard output that does not keep up, loses lines instead; the losses are counted and
// reported now and then as a warning line.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/observable/observable.h"

namespace zelk::log {

enum class LogLevel : int {
  Debug = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  Silent = 4,
};

// "debug", "info", "warning", "error", "silent"; "unknown" for any other value.
std::string_view String(LogLevel level);
inline std::string MarshalText(LogLevel level) { return std::string(String(level)); }
// Case-insensitive, exactly the five words ("warn" is not one); "invalid log-level" otherwise,
// leaving the target unchanged.
Result<void> UnmarshalText(std::string_view text, LogLevel& level);
Result<LogLevel> ParseLevel(std::string_view text);

void to_json(nlohmann::json& j, const LogLevel& level);
void from_json(const nlohmann::json& j, LogLevel& level);  // throws on a bad level, as JSON does

struct Event {
  zelk::log::LogLevel LogLevel = zelk::log::LogLevel::Info;
  std::string Payload;

  // The level's text ("unknown" when out of range).
  std::string_view Type() const { return String(LogLevel); }
  friend bool operator==(const Event&, const Event&) = default;
};

void to_json(nlohmann::json& j, const Event& e);
void from_json(const nlohmann::json& j, Event& e);

using Subscription = observable::Subscription<Event>;

void SetLevel(LogLevel level);
LogLevel Level();

namespace detail {
// What decides, without a call, whether a message is wanted at all.
struct Gate {
  std::atomic<int> level{static_cast<int>(LogLevel::Info)};
  std::atomic<int> subscribers{0};
};
extern Gate gate;

inline bool Printed(LogLevel level) {
  return level >= LogLevel::Debug && level <= LogLevel::Error &&
         static_cast<int>(level) >= gate.level.load(std::memory_order_relaxed);
}
// Printed, or published to at least one subscriber.
inline bool Reaches(LogLevel level) { return gate.subscribers.load(std::memory_order_relaxed) != 0 || Printed(level); }
}  // namespace detail

Subscription Subscribe();
void UnSubscribe(const Subscription& sub);

// Publishes and prints an already finished message (not used as a format).
void Log(LogLevel level, std::string message);
// Prints at the fatal level whatever the current level, publishes nothing, exits with status 1.
// Lines printed before it are written out first.
[[noreturn]] void Fatal(std::string message);

// Waits, at most the timeout, until every line printed so far is on standard output; true when
// it is. The process does this itself at exit() and in Fatal; call it before _Exit.
bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(2));

template <class... Args>
void Debugln(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::Reaches(LogLevel::Debug)) {
    Log(LogLevel::Debug, fmt::format(format, std::forward<Args>(args)...));
  }
}
template <class... Args>
void Infoln(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::Reaches(LogLevel::Info)) {
    Log(LogLevel::Info, fmt::format(format, std::forward<Args>(args)...));
  }
}
template <class... Args>
void Warnln(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::Reaches(LogLevel::Warning)) {
    Log(LogLevel::Warning, fmt::format(format, std::forward<Args>(args)...));
  }
}
template <class... Args>
void Errorln(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::Reaches(LogLevel::Error)) {
    Log(LogLevel::Error, fmt::format(format, std::forward<Args>(args)...));
  }
}
template <class... Args>
[[noreturn]] void Fatalln(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// ---- Adapters for the logging interface of the proxy-protocol libraries ----

namespace detail {
template <class A>
constexpr bool IsText = std::is_convertible_v<const A&, std::string_view>;

// Joins arguments the way a plain print does: one blank between two neighbours when neither
// of them is text.
template <class... A>
std::string Join(const A&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&]<class X>(const X& x) {
    constexpr bool text = IsText<X>;
    if (!first && !text && !prev_text) out += ' ';
    if constexpr (text) {
      out += std::string_view(x);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", x);
    }
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return out;
}
}  // namespace detail

// The protocol libraries' seven levels, each with a variant taking a cancellation context
// first (ignored). Messages are logged unchanged, never used as a format.
class ContextLogger {
 public:
  enum class Level { Trace, Debug, Info, Warn, Error, Fatal, Panic };
  virtual ~ContextLogger() = default;

  template <class... A>
  void Trace(const A&... a) const {
    Emit(Level::Trace, a...);
  }
  template <class... A>
  void Debug(const A&... a) const {
    Emit(Level::Debug, a...);
  }
  template <class... A>
  void Info(const A&... a) const {
    Emit(Level::Info, a...);
  }
  template <class... A>
  void Warn(const A&... a) const {
    Emit(Level::Warn, a...);
  }
  template <class... A>
  void Error(const A&... a) const {
    Emit(Level::Error, a...);
  }
  template <class... A>
  void Fatal(const A&... a) const {
    Emit(Level::Fatal, a...);
  }
  template <class... A>
  void Panic(const A&... a) const {
    Emit(Level::Panic, a...);
  }

  template <class C, class... A>
  void TraceContext(const C&, const A&... a) const {
    Trace(a...);
  }
  template <class C, class... A>
  void DebugContext(const C&, const A&... a) const {
    Debug(a...);
  }
  template <class C, class... A>
  void InfoContext(const C&, const A&... a) const {
    Info(a...);
  }
  template <class C, class... A>
  void WarnContext(const C&, const A&... a) const {
    Warn(a...);
  }
  template <class C, class... A>
  void ErrorContext(const C&, const A&... a) const {
    Error(a...);
  }
  template <class C, class... A>
  void FatalContext(const C&, const A&... a) const {
    Fatal(a...);
  }
  template <class C, class... A>
  void PanicContext(const C&, const A&... a) const {
    Panic(a...);
  }

  // Fatal and Panic end the process with status 1; the others log at LevelOf.
  void Write(Level level, std::string message) const;
  // The kernel level that a message of a non-fatal level is logged at.
  virtual LogLevel LevelOf(Level level) const = 0;

 private:
  template <class... A>
  void Emit(Level level, const A&... a) const {
    const bool fatal = level == Level::Fatal || level == Level::Panic;
    if (fatal || detail::Reaches(LevelOf(level))) Write(level, detail::Join(a...));
  }
};

class protocolLogger final : public ContextLogger {
 public:
  LogLevel LevelOf(Level level) const override;
};

// For the protocol inbounds' handler: their routine "info" messages go to debug.
class protocolInfoToDebugLogger final : public ContextLogger {
 public:
  LogLevel LevelOf(Level level) const override;
};

// The shared instances handed to protocol code.
const ContextLogger& ProtocolLogger();
const ContextLogger& ProtocolInfoToDebugLogger();

}  // namespace zelk::log

template <>
struct fmt::formatter<zelk::log::LogLevel> : fmt::formatter<std::string_view> {
  auto format(zelk::log::LogLevel l, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zelk::log::String(l), ctx);
  }
};
