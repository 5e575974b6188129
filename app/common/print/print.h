// The UI's logging facade: every line is masked (addresses, host names, public IPs), then goes
// to standard error with the "[APP] " prefix and to the sink that the application (or a test)
// installs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelk::ui {

enum class PrintLevel { debug, info, warning, error };

std::string_view PrintLevelName(PrintLevel level);

class CommonPrint {
 public:
  using Sink = std::function<void(PrintLevel, const std::string&)>;

  static CommonPrint& instance();

  // Never fails; safe from any thread.
  void log(std::string_view text, PrintLevel level = PrintLevel::info);

  // Receives every line after it is printed (masked, without the prefix). Returns the previous sink.
  Sink SetSink(Sink sink);
  // Replaces the sink only while test holds for the one installed (a sink that hands back its
  // place checks it still has it); true when it did.
  bool SetSinkIf(const std::function<bool(const Sink&)>& test, Sink sink);
  // Lines below this level are not written to standard error (the sink still gets them).
  void SetStderrLevel(PrintLevel level);
};

inline CommonPrint& commonPrint() { return CommonPrint::instance(); }

}  // namespace zelk::ui
