// The core's two ways of reporting besides the kernel log: standard-error lines that begin
// with "[CORE] " (milestones of the process and of the IPC link) or "[ERROR] " (the first
// delivery error of a run, the clean-up time-out, and debug copies of logged errors).
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelk::core {

// Writes one line to standard error in a single write, so lines of concurrent tasks never mix.
void WriteStderrLine(std::string_view line);

// Logs at error level through the kernel log; with NIMBRA_CORE_DEBUG set to a non-empty
// value also writes "[ERROR] " + message to standard error.
void LogErrorText(std::string message);
// Logs like LogErrorText and always writes "[CORE] " + message to standard error.
void LogFatalToStderrText(std::string message);
// Writes "[ERROR] " + message to standard error only when no delivery error has been shown
// since the last frame that went out whole (see ClearDeliveryErrorShown).
void LogDeliveryErrorText(std::string message);
void ClearDeliveryErrorShown();

// Reads NIMBRA_CORE_DEBUG once; tests may call it again after changing the environment.
void InitCoreDebug();
bool CoreDebug();

template <class... Args>
void logError(fmt::format_string<Args...> f, Args&&... args) {
  LogErrorText(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void logFatalToStderr(fmt::format_string<Args...> f, Args&&... args) {
  LogFatalToStderrText(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void logDeliveryError(fmt::format_string<Args...> f, Args&&... args) {
  LogDeliveryErrorText(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zelk::core
