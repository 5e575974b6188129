// The helper's command line: no command runs the service, "install" registers it for the
// invoking user, "uninstall" removes it. Errors are printed as "Error: " with their causes and
// end the process with status 1.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/service/hub/error.h"

namespace zelk::helper_linux {

struct Commands {
  std::function<hub::HelperResult<void>()> run;
  std::function<hub::HelperResult<void>()> install;
  std::function<hub::HelperResult<void>()> uninstall;
};

// The real commands, with the built-in core digest for the service mode.
Commands HostCommands(std::string core_sha256);

// Dispatches on the arguments after the program name.
hub::HelperResult<void> helper_main(const std::vector<std::string>& args, const Commands& commands);

// "Error: <message>" and, when there are causes, a blank line, "Caused by:" and one indented
// line per cause (numbered when there are two or more). Ends with a line feed.
std::string FormatError(const hub::HelperError& error);

// The process entry: returns the exit status.
int Main(int argc, char** argv, std::string_view core_sha256);

}  // namespace zelk::helper_linux
