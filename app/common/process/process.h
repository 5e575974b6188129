// Runs a program with an argument list (never through a shell) and waits for its exit. Blocks:
// call it on a worker (OnWorker), never on the main loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::ui {

struct ProcessExit {
  int status = -1;  // the exit code; -1 when a signal ended it
  std::string stdoutText;
  std::string stderrText;
};

// argv[0] is looked up in PATH. A program that cannot be started fails with an I/O error. With
// stdinText the program reads that text and then the end of its input; without, /dev/null.
Result<ProcessExit> RunAndWait(const std::vector<std::string>& argv,
                               const std::optional<std::string>& stdinText = std::nullopt);

}  // namespace zelk::ui
