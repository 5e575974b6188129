/*
 * Turns the process arguments into one of three commands and the result into an exit status. Main
 * builds the host commands, helper_main picks and runs one, and a failure is formatted and written
 * to stderr. The dispatcher gets its commands as a parameter, so it can also run with others than
 * the host's.
 */
#include "helper/service/linux/command_line.h"

#include <fmt/format.h>

#include <cstdio>

#include "helper/service/hub/text.h"
#include "helper/service/linux/install.h"
#include "helper/service/linux/service.h"

namespace zelk::helper_linux {

Commands HostCommands(std::string core_sha256) {
  // The digest is moved into the closure, so the service command does not depend on the caller's
  // string.
  return Commands{
      .run = [digest = std::move(core_sha256)] { return run_service(digest); },
      .install = []() -> hub::HelperResult<void> {
        HostProbe probe;
        auto plan = plan_install(probe);
        if (!plan) return hub::HelperFail(std::move(plan.error()));
        HostActions actions;
        return execute_install(*plan, actions);
      },
      .uninstall = []() -> hub::HelperResult<void> {
        HostActions actions;
        return execute_uninstall(plan_uninstall(), actions);
      },
  };
}

hub::HelperResult<void> helper_main(const std::vector<std::string>& args, const Commands& commands) {
  if (args.size() <= 1) return commands.run();
  const std::string& command = args[1];
  // Letter case counts, so "Install" is unknown. The argument may hold any bytes and is made valid
  // UTF-8 before it goes into the message.
  if (command != "install" && command != "uninstall") {
    return hub::HelperFail("unknown helper command: " + hub::LossyUtf8(command));
  }
  if (args.size() > 2) return hub::HelperFail("helper accepts at most one command");
  return command == "install" ? commands.install() : commands.uninstall();
}

std::string FormatError(const hub::HelperError& error) {
  std::string out = "Error: " + error.Message() + "\n";
  std::vector<std::string> causes = error.CauseMessages();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    " + causes.front() + "\n";
  } else {
    // The number is right-aligned in five columns, so cause 0 starts with four spaces and "0: ".
    for (size_t i = 0; i < causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes[i]);
  }
  return out;
}

int Main(int argc, char** argv, std::string_view core_sha256) {
  std::vector<std::string> args(argv, argv + argc);
  auto result = helper_main(args, HostCommands(std::string(core_sha256)));
  if (result) return 0;
  std::string text = FormatError(result.error());
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

}  // namespace zelk::helper_linux
