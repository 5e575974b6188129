// The UI's one door to the operating system: the platform kind, whether the privileged helper
// service can be used, root rights for the core (helper installation through pkexec, or a
// set-user-id core through sudo), and the last steps of leaving the application. Everything
// the desktop provides (processes, the helper's readiness, the password prompt, the window, the
// notices) comes in through SystemServices, so the logic runs without a display.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/task.h"
#include "app/common/error/error.h"
#include "app/common/process/process.h"
#include "app/core/helper/helper_client.h"
#include "app/enum/enum.h"

namespace zelk::app {

struct SystemServices {
  // Runs a program (argument list, no shell) with the given standard input; blocks, and is
  // called on a worker.
  std::function<ui::Result<ui::ProcessExit>(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& stdinText)>
      run;
  std::function<ui::Future<HelperReadiness>(bool logFailure, std::optional<ui::Duration> timeout)> readiness;
  // Asks for the administrator password (hidden, at most 512 characters); none when dismissed.
  std::function<ui::Future<std::optional<std::string>>()> askAdminPassword;
  // An in-app notice of level error.
  std::function<void(const std::string&)> showErrorNotice;
  // The window controller, when one exists.
  std::function<void()> hideWindow;
  std::function<void()> closeWindow;
  std::function<bool()> systemdPresent;  // "/run/systemd/system" exists
  std::string corePath;
  std::string helperPath;
  ui::Duration helperWaitStep = std::chrono::seconds(1);
  ui::Duration helperWaitLimit = std::chrono::seconds(6);

  // The platform's own: processes, the helper client, the files beside the executable. The
  // password prompt, notices and window are the shell's to add.
  static SystemServices Platform();
};

class System {
 public:
  explicit System(SystemServices services) : s_(std::move(services)) {}

  // The platform version (0 here); concurrent callers share one run; never fails.
  ui::Future<int> init();
  bool isAppImage() const;
  // False inside an AppImage; else whether systemd runs (checked once).
  bool hasHelperService();
  // Whether the core already has root rights: the helper is ready, or the core executable is
  // owned by root with the set-user-id bit.
  ui::Task<ui::Result<bool>> checkIsAdmin();
  // Single flight: concurrent callers share one password dialog or installation.
  ui::Future<AuthorizeCode> authorizeCore();
  void back();
  void exit();
  [[noreturn]] static void forceExit();

  // The helper service installed and ready.
  ui::Task<AuthorizeCode> registerService();
  ui::Task<bool> installService();

 private:
  ui::Task<AuthorizeCode> Authorize();
  ui::Task<bool> WaitForHelperService();

  SystemServices s_;
  std::optional<ui::Future<int>> pending_init_;
  std::optional<int> version_;
  std::optional<bool> has_systemd_;
  std::optional<ui::Future<AuthorizeCode>> pending_authorize_;
  ui::TaskScope scope_;  // last: its tasks go first
};

// '...' with every ' written as '\''.
std::string ShellSingleQuote(const std::string& text);

// Start at login: a desktop entry in ~/.config/autostart.
class AutoLaunch {
 public:
  AutoLaunch(std::string appName, std::string executablePath, std::string home)
      : name_(std::move(appName)), exe_(std::move(executablePath)), home_(std::move(home)) {}
  bool isEnable() const;
  ui::Result<bool> enable() const;
  ui::Result<bool> disable() const;
  // Switches only when the wanted state differs from the present one.
  void updateStatus(bool wanted) const;
  std::string EntryPath() const;

 private:
  std::string name_;
  std::string exe_;
  std::string home_;
};

}  // namespace zelk::app
