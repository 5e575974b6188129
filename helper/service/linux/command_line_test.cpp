/*
 * Covers argument dispatch, the service command without its owner variable, and the error text.
 * Dispatch runs against recording commands, so nothing is installed or removed, while the service
 * test goes through the host commands.
 */
#include "helper/service/linux/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelk::helper_linux {
namespace {

using hub::HelperError;

// Its commands succeed and note their names in calls. The closures keep a pointer to this object,
// so it must stay in place for as long as the Commands it handed out are used.
struct Recorder {
  std::vector<std::string> calls;
  Commands commands() {
    auto record = [this](std::string name) {
      return [this, name]() -> hub::HelperResult<void> {
        calls.push_back(name);
        return {};
      };
    };
    return Commands{record("run"), record("install"), record("uninstall")};
  }
};

TEST(CommandLine, Dispatch) {
  struct Case {
    std::vector<std::string> args;
    std::string call;   // the command that ran
    std::string error;  // or the error
  } cases[] = {
      {{"NimbraHelperService"}, "run", ""},
      {{"NimbraHelperService", "install"}, "install", ""},
      {{"NimbraHelperService", "uninstall"}, "uninstall", ""},
      {{"NimbraHelperService", "install", "now"}, "", "helper accepts at most one command"},
      {{"NimbraHelperService", "--help"}, "", "unknown helper command: --help"},
      {{"NimbraHelperService", "Install"}, "", "unknown helper command: Install"},
      // The command is checked before the count.
      {{"NimbraHelperService", "bogus", "install"}, "", "unknown helper command: bogus"},
      {{"NimbraHelperService", "\xff"}, "", "unknown helper command: \xEF\xBF\xBD"},
  };
  // A fresh recorder for each row keeps the calls from adding up. A row with an error also demands
  // that no command ran.
  for (const Case& c : cases) {
    Recorder rec;
    auto r = helper_main(c.args, rec.commands());
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(rec.calls, std::vector<std::string>{c.call});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(rec.calls.empty());
    }
  }
}

// The variable is removed first because the environment of the test run might hold it, and the
// expected message depends on its absence.
TEST(CommandLine, ServiceModeWithoutOwner) {
  ::unsetenv("ZELKCLOUD_HELPER_OWNER_UID");
  auto r = helper_main({"NimbraHelperService"}, HostCommands(std::string(64, '0')));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ZELKCLOUD_HELPER_OWNER_UID is not set");
}

// One error without causes, one with a single unnumbered cause and one with two causes numbered
// from 0. The context added last becomes the headline, and the original message ends up as the
// last cause.
TEST(CommandLine, PrintedErrors) {
  EXPECT_EQ(FormatError(HelperError("helper accepts at most one command")),
            "Error: helper accepts at most one command\n");
  EXPECT_EQ(FormatError(HelperError::FromErrno(2).Context("bind /run/zelkcloud/helper.sock")),
            "Error: bind /run/zelkcloud/helper.sock\n"
            "\n"
            "Caused by:\n"
            "    No such file or directory (os error 2)\n");
  EXPECT_EQ(FormatError(HelperError("invalid digit in number")
                            .Context("expected an unsigned ID")
                            .Context("ZELKCLOUD_HELPER_OWNER_UID is not a usable ID")),
            "Error: ZELKCLOUD_HELPER_OWNER_UID is not a usable ID\n"
            "\n"
            "Caused by:\n"
            "    0: expected an unsigned ID\n"
            "    1: invalid digit in number\n");
}

}  // namespace
}  // namespace zelk::helper_linux
