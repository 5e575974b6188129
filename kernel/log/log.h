// Kernel logging. Each level function formats its message, hands it as an Event to the log
// fan-out (every subscriber gets every event, whatever the level) and then prints it to
// standard output when its level is at or above the current one. Callers write their own
// component tag ("[DNS] ..."); nothing is added here.
//
//   log::Infoln("[DNS] resolved {} in {}ms", host, ms);
//
// Publishing waits until the fan-out thread has taken the event, and the fan-out waits on a
// full subscriber queue: a subscriber must keep draining until its UnSubscribe has returned.
#pragma once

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

Subscription Subscribe();
void UnSubscribe(const Subscription& sub);

// Publishes and prints an already finished message (not used as a format).
void Log(LogLevel level, std::string message);
// Prints at the fatal level whatever the current level, publishes nothing, exits with status 1.
[[noreturn]] void Fatal(std::string message);

template <class... Args>
void Debugln(fmt::format_string<Args...> format, Args&&... args) {
  Log(LogLevel::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Infoln(fmt::format_string<Args...> format, Args&&... args) {
  Log(LogLevel::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Warnln(fmt::format_string<Args...> format, Args&&... args) {
  Log(LogLevel::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Errorln(fmt::format_string<Args...> format, Args&&... args) {
  Log(LogLevel::Error, fmt::format(format, std::forward<Args>(args)...));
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

  template <class... A> void Trace(const A&... a) const { Write(Level::Trace, detail::Join(a...)); }
  template <class... A> void Debug(const A&... a) const { Write(Level::Debug, detail::Join(a...)); }
  template <class... A> void Info(const A&... a) const { Write(Level::Info, detail::Join(a...)); }
  template <class... A> void Warn(const A&... a) const { Write(Level::Warn, detail::Join(a...)); }
  template <class... A> void Error(const A&... a) const { Write(Level::Error, detail::Join(a...)); }
  template <class... A> void Fatal(const A&... a) const { Write(Level::Fatal, detail::Join(a...)); }
  template <class... A> void Panic(const A&... a) const { Write(Level::Panic, detail::Join(a...)); }

  template <class C, class... A> void TraceContext(const C&, const A&... a) const { Trace(a...); }
  template <class C, class... A> void DebugContext(const C&, const A&... a) const { Debug(a...); }
  template <class C, class... A> void InfoContext(const C&, const A&... a) const { Info(a...); }
  template <class C, class... A> void WarnContext(const C&, const A&... a) const { Warn(a...); }
  template <class C, class... A> void ErrorContext(const C&, const A&... a) const { Error(a...); }
  template <class C, class... A> void FatalContext(const C&, const A&... a) const { Fatal(a...); }
  template <class C, class... A> void PanicContext(const C&, const A&... a) const { Panic(a...); }

  // Fatal and Panic end the process with status 1.
  virtual void Write(Level level, std::string message) const = 0;
};

class protocolLogger final : public ContextLogger {
 public:
  void Write(Level level, std::string message) const override;
};

// For the protocol inbounds' handler: their routine "info" messages go to debug.
class protocolInfoToDebugLogger final : public ContextLogger {
 public:
  void Write(Level level, std::string message) const override;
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
