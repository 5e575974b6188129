/*
 * Masks each log line and passes it to standard error and an optional sink. One mutex guards the
 * sink and the standard error threshold, which are function-local statics and so exist from their
 * first use, even during static initialisation.
 */
#include "app/common/print/print.h"

#include <cstdio>
#include <mutex>

#include "app/common/utils/sensitive.h"

namespace zelk::ui {
namespace {

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}
CommonPrint::Sink& SinkRef() {
  static CommonPrint::Sink sink;
  return sink;
}
PrintLevel& StderrLevel() {
  static PrintLevel level = PrintLevel::debug;
  return level;
}

}  // namespace

std::string_view PrintLevelName(PrintLevel level) {
  switch (level) {
    case PrintLevel::debug:
      return "debug";
    case PrintLevel::info:
      return "info";
    case PrintLevel::warning:
      return "warning";
    case PrintLevel::error:
      return "error";
  }
  return "info";
}

CommonPrint& CommonPrint::instance() {
  static CommonPrint print;
  return print;
}

void CommonPrint::log(std::string_view raw, PrintLevel level) {
  // Nothing that names where the user goes reaches the console or the log list.
  const std::string text = filterSensitiveDomains(filterUrls(raw));
  Sink sink;
  {
    std::lock_guard lock(Mutex());
    if (level >= StderrLevel()) {
      std::string line = "[APP] ";
      line.append(text);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    // Copied under the lock, so another thread may replace the sink while this call still runs its
    // own copy.
    sink = SinkRef();
  }
  // The sink runs outside the lock so that it may log itself.
  if (sink) {
    // An exception from the sink ends here, since logging must not fail its caller.
    try {
      sink(level, text);
    } catch (...) {
    }
  }
}

CommonPrint::Sink CommonPrint::SetSink(Sink sink) {
  std::lock_guard lock(Mutex());
  std::swap(SinkRef(), sink);
  return sink;
}

bool CommonPrint::SetSinkIf(const std::function<bool(const Sink&)>& test, Sink sink) {
  // Test and replacement are one step under the lock, so test must not log or set a sink: the
  // mutex is not recursive.
  std::lock_guard lock(Mutex());
  if (!test(SinkRef())) return false;
  SinkRef() = std::move(sink);
  return true;
}

void CommonPrint::SetStderrLevel(PrintLevel level) {
  std::lock_guard lock(Mutex());
  StderrLevel() = level;
}

}  // namespace zelk::ui
