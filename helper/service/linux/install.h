// Installing and removing the helper as a system service. The unit file is the helper's only
// persistent state and its owner line the only record of whom it serves.
//
// Planning is kept apart from doing: plan_install reads the system through an InstallProbe and
// returns what would be written and run (the unit file with its contents and mode, systemctl
// commands as argument vectors); execute_install carries the plan out through SystemActions.
// Both interfaces have host implementations here and fakes in the tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/service/hub/error.h"

namespace zelk::helper_linux {

inline constexpr std::string_view kUnitName = "zelkcloud-helper";
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/zelkcloud-helper.service";
inline constexpr std::string_view kOwnerLinePrefix = "Environment=ZELKCLOUD_HELPER_OWNER_UID=";

using Argv = std::vector<std::string>;

// The executable path for ExecStart: in double quotes, with '"' and '\' escaped by a backslash
// and '%' doubled; bytes that are not UTF-8 become U+FFFD.
std::string QuoteExecPath(std::string_view path);
// The nineteen lines of the unit, each ending in a line feed.
std::string unit_text(std::string_view exec_path, uint32_t owner_uid, uint32_t owner_gid);

// "exit status 1", "signal 9": a wait status as text.
std::string ExitStatusText(int wait_status);

struct FileStatus {
  uint32_t uid = 0;
  mode_t mode = 0;
};

struct CommandOutput {
  int wait_status = 0;
  std::string out;
  std::string err;
};

// What install reads of the system. Nothing here changes it.
class InstallProbe {
 public:
  virtual ~InstallProbe() = default;
  virtual hub::HelperResult<std::string> ExecutablePath() = 0;
  // Follows symbolic links.
  virtual hub::HelperResult<FileStatus> Stat(const std::string& path) = 0;
  virtual std::optional<std::string> GetEnv(const char* name) = 0;
  // Runs argv with empty standard input, capturing standard output and error.
  virtual hub::HelperResult<CommandOutput> RunCaptured(const Argv& argv) = 0;
  // The file's text, or nullopt when it does not exist.
  virtual hub::HelperResult<std::optional<std::string>> ReadFile(const std::string& path) = 0;
};

// What install and uninstall change.
class SystemActions {
 public:
  virtual ~SystemActions() = default;
  // Creates or truncates the file (mode 0666 before the umask) and writes contents.
  virtual hub::HelperResult<void> WriteFile(const std::string& path, std::string_view contents) = 0;
  virtual hub::HelperResult<void> Chmod(const std::string& path, mode_t mode) = 0;
  // run_systemctl: inherited standard streams, waits.
  virtual hub::HelperResult<void> RunSystemctl(const Argv& args) = 0;
  // systemctl with its output discarded and its outcome ignored.
  virtual void RunSystemctlQuietly(const Argv& args) = 0;
  // Removes the file: true when removed, false when it did not exist.
  virtual hub::HelperResult<bool> RemoveFile(const std::string& path) = 0;
};

struct PlannedFile {
  std::string path;
  std::string contents;
  mode_t mode = 0644;
};

struct InstallPlan {
  PlannedFile unit;
  std::vector<Argv> systemctl;  // run in order, each only after the previous succeeded
};

struct UninstallPlan {
  Argv disable;  // output discarded, outcome ignored
  std::string unit_path;
  Argv reload;  // only when the unit file was removed
};

// The owner UID from PKEXEC_UID, else SUDO_UID.
hub::HelperResult<uint32_t> InvokingUid(InstallProbe& probe);
// Fails when the unit names another owner; a missing unit or owner line means free.
hub::HelperResult<void> ensure_unit_is_free_for(uint32_t owner_uid, InstallProbe& probe,
                                                const std::string& unit_path = std::string(kUnitPath));

hub::HelperResult<InstallPlan> plan_install(InstallProbe& probe, const std::string& unit_path = std::string(kUnitPath));
hub::HelperResult<void> execute_install(const InstallPlan& plan, SystemActions& actions);

UninstallPlan plan_uninstall(const std::string& unit_path = std::string(kUnitPath));
hub::HelperResult<void> execute_uninstall(const UninstallPlan& plan, SystemActions& actions);

// The real system.
class HostProbe : public InstallProbe {
 public:
  hub::HelperResult<std::string> ExecutablePath() override;
  hub::HelperResult<FileStatus> Stat(const std::string& path) override;
  std::optional<std::string> GetEnv(const char* name) override;
  hub::HelperResult<CommandOutput> RunCaptured(const Argv& argv) override;
  hub::HelperResult<std::optional<std::string>> ReadFile(const std::string& path) override;
};

class HostActions : public SystemActions {
 public:
  // systemctl is found on PATH unless a path is given.
  explicit HostActions(std::string systemctl = "systemctl") : systemctl_(std::move(systemctl)) {}
  hub::HelperResult<void> WriteFile(const std::string& path, std::string_view contents) override;
  hub::HelperResult<void> Chmod(const std::string& path, mode_t mode) override;
  hub::HelperResult<void> RunSystemctl(const Argv& args) override;
  void RunSystemctlQuietly(const Argv& args) override;
  hub::HelperResult<bool> RemoveFile(const std::string& path) override;

 private:
  std::string systemctl_;
};

// Runs "systemctl" with args, standard streams inherited, and waits.
hub::HelperResult<void> run_systemctl(const Argv& args, const std::string& program = "systemctl");

}  // namespace zelk::helper_linux
