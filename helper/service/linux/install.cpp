/*
 * Builds a systemd unit from the helper's own path and the invoking user, installs it, and removes
 * it again. Planning reads through the probe and checks the path, the user, the group and the
 * existing unit in that order, so a refusal comes before anything is written. Execution then takes
 * the finished plan through the actions one step at a time and stops at the first failure. The
 * host classes near the end back both interfaces with POSIX calls; the child processes they start
 * go through Spawn and are reaped by WaitChild.
 */
#include "helper/service/linux/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <vector>

#include "helper/service/hub/managed_core.h"
#include "helper/service/hub/owner.h"
#include "helper/service/hub/text.h"
#include "kernel/common/posix/unique_fd.h"

extern char** environ;

namespace zelk::helper_linux {
namespace {

using hub::HelperError;
using hub::HelperFail;
using hub::HelperResult;

// For error messages: arguments are joined by single spaces and not quoted, so the result cannot
// be split back into the same arguments.
std::string Join(const Argv& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Starts argv[0] (searched on PATH unless it names a path) with the given descriptors as its
// standard streams (-1 keeps the helper's own). Returns the pid or the error number.
std::expected<pid_t, int> Spawn(const std::string& program, const Argv& argv, int in, int out, int err) {
  std::vector<char*> args;
  // The array borrows the strings' buffers, so argv must stay alive and unchanged until the spawn
  // returns. The cast is there because posix_spawnp takes char* const[].
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 in the child yields a copy without close-on-exec, so a descriptor opened with O_CLOEXEC
  // still arrives as a standard stream while the original number is closed by the exec.
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, STDIN_FILENO);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, STDERR_FILENO);
  pid_t pid = -1;
  // program is what gets looked up and run; argv[0] is just the name the child sees. The error
  // number is the return value, not errno.
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

int WaitChild(pid_t pid) {
  int st = 0;
  // A signal handler can interrupt the wait, which must then be retried or the child would stay
  // unreaped. On -1, errno is still the one waitpid set, and run_systemctl reads it.
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

// WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; death by a
// signal counts as failure.
bool Succeeded(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

// Reads both pipes to their ends without letting either fill up.
void DrainPipes(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // revents is compared with 0 rather than POLLIN because the end of a pipe may be reported as
      // POLLHUP alone; the read then returns 0 and retires the entry.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips entries with a negative descriptor, so the finished pipe no longer wakes the
        // loop while the other is still open. The descriptor itself stays owned by the caller.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
}

std::string PathText(std::string_view path) { return hub::LossyUtf8(path); }

}  // namespace

std::string QuoteExecPath(std::string_view path) {
  std::string text = hub::LossyUtf8(path);
  std::string out = "\"";
  for (char c : text) {
    // systemd reads backslash escapes inside quotes and expands % specifiers in ExecStart. The
    // path /opt/100%/h therefore becomes "/opt/100%%/h", which systemd turns back into the single
    // percent sign.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The placeholders are filled by position, and the group ID is used twice: for Group= and for the
// owner GID variable. The owner UID line has to keep starting with kOwnerLinePrefix, because
// ensure_unit_is_free_for reads the owner back from it.
std::string unit_text(std::string_view exec_path, uint32_t owner_uid, uint32_t owner_gid) {
  return fmt::format(
      "[Unit]\n"
      "Description=Nimbra Helper starts the Nimbra Core with the privileges TUN mode needs.\n"
      "After=network-online.target nftables.service iptables.service\n"
      "StartLimitIntervalSec=60\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Group={}\n"
      "Environment={}={}\n"
      "Environment={}={}\n"
      "RuntimeDirectory=zelkcloud\n"
      "RuntimeDirectoryMode=0755\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      QuoteExecPath(exec_path), owner_gid, hub::kOwnerUidVar, owner_uid, hub::kOwnerGidVar, owner_gid);
}

// Takes the raw status from waitpid, not an exit code: on Linux 256 gives "exit status 1" and 9
// gives "signal 9".
std::string ExitStatusText(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("signal {}", WTERMSIG(st));
  return fmt::format("wait status {}", st);
}

// A variable that is not valid UTF-8 is treated as unset and the next one is tried. A readable but
// unusable value, such as PKEXEC_UID=0, ends the search with an error and does not fall back to
// SUDO_UID.
HelperResult<uint32_t> InvokingUid(InstallProbe& probe) {
  std::optional<std::string> value;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    value = probe.GetEnv(name);
    if (value && hub::IsValidUtf8(*value)) break;
    value.reset();
  }
  if (!value) return HelperFail("neither PKEXEC_UID nor SUDO_UID is set; run the installer through pkexec");
  auto uid = hub::parse_owner_id(*value);
  if (!uid) return HelperFail(std::move(uid.error()).Context("the invoking user ID is not usable"));
  return *uid;
}

HelperResult<void> ensure_unit_is_free_for(uint32_t owner_uid, InstallProbe& probe, const std::string& unit_path) {
  auto text = probe.ReadFile(unit_path);
  if (!text) return HelperFail(std::move(text.error()).Context("read " + PathText(unit_path)));
  // The outer result is sound here; an empty optional inside it means there is no unit file, hence
  // no owner.
  if (!*text) return {};
  std::string_view rest = **text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Accepts CRLF line ends as well as LF. A final line without a line feed is taken as it
    // stands.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kOwnerLinePrefix)) continue;
    // The first line with the prefix decides alone. " +1000 " is trimmed and read as 1000, while a
    // value that does not parse, such as "abc", counts as no owner and later owner lines are not
    // looked at.
    auto uid = hub::ParseU32(hub::TrimSpace(line.substr(kOwnerLinePrefix.size())));
    if (uid && *uid != owner_uid) {
      return HelperFail(
          fmt::format("the Helper is already installed for UID {}; run `NimbraHelperService uninstall` as "
                      "that user first",
                      *uid));
    }
    return {};
  }
  return {};
}

HelperResult<InstallPlan> plan_install(InstallProbe& probe, const std::string& unit_path) {
  auto exe = probe.ExecutablePath();
  if (!exe) return HelperFail(std::move(exe.error()).Context("resolve helper executable path"));
  auto dir = hub::ParentDirectory(*exe);
  if (!dir) return HelperFail("helper executable has no parent directory");
  // The service manager runs this path as root, so nobody else may be able to swap the
  // executable or any directory on the way to it (a user-owned ancestor could be renamed away
  // and replaced with one holding another program).
  std::vector<std::string> chain{*exe, *dir};
  // Climbs until there is no parent left: for /usr/zelkcloud/NimbraHelperService the chain is the
  // file, /usr/zelkcloud, /usr and /. The nearest offending path is the one reported.
  for (auto up = hub::ParentDirectory(*dir); up; up = hub::ParentDirectory(*up)) chain.push_back(*up);
  for (const std::string& path : chain) {
    auto st = probe.Stat(path);
    if (!st) return HelperFail(std::move(st.error()).Context("inspect " + PathText(path)));
    // 0022 selects the write bits of group and others: 0100775 & 0022 is 0020 and is refused,
    // 0100755 gives 0 and passes. A sticky directory such as 041777 is refused too.
    if (st->uid != 0 || (st->mode & 0022) != 0) {
      return HelperFail(PathText(path) +
                        " must be owned by root and not writable by group or others to run as a "
                        "service; install the package instead of running an unpacked bundle");
    }
  }

  auto uid = InvokingUid(probe);
  if (!uid) return HelperFail(std::move(uid.error()));

  const std::string uid_text = std::to_string(*uid);
  // The environment variables name just the user, so the primary group is asked of `id -g`.
  auto id = probe.RunCaptured({"id", "-g", uid_text});
  if (!id) return HelperFail(std::move(id.error()).Context("query the invoking user"));
  if (!Succeeded(id->wait_status)) {
    return HelperFail(fmt::format("id -g {} failed with {}", uid_text, ExitStatusText(id->wait_status)));
  }
  if (!hub::IsValidUtf8(id->out)) return HelperFail("id returned invalid UTF-8");
  std::string_view gid_text = hub::TrimSpace(id->out);
  if (gid_text.empty()) return HelperFail(fmt::format("id -g {} returned nothing", uid_text));
  // The same parser as for the user ID, so group 0 is refused as well.
  auto gid = hub::parse_owner_id(gid_text);
  if (!gid) return HelperFail(std::move(gid.error()).Context("the invoking group is not usable"));

  // The last check, since it needs the caller's UID. Failing here returns no plan, so
  // execute_install has nothing to carry out.
  if (auto free = ensure_unit_is_free_for(*uid, probe, unit_path); !free) {
    return HelperFail(std::move(free.error()));
  }

  InstallPlan plan;
  plan.unit = PlannedFile{unit_path, unit_text(*exe, *uid, *gid), 0644};
  // The reload comes first so that systemd reads the new file before acting on it. restart, unlike
  // start, also replaces a helper that is already running.
  plan.systemctl = {{"daemon-reload"}, {"enable", std::string(kUnitName)}, {"restart", std::string(kUnitName)}};
  return plan;
}

HelperResult<void> execute_install(const InstallPlan& plan, SystemActions& actions) {
  const std::string path_text = PathText(plan.unit.path);
  if (auto w = actions.WriteFile(plan.unit.path, plan.unit.contents); !w) {
    return HelperFail(std::move(w.error()).Context("write " + path_text));
  }
  // Truncating an existing file keeps its old mode, and a new file's mode depends on the umask, so
  // the planned mode is set explicitly before systemd is told to load the unit.
  if (auto c = actions.Chmod(plan.unit.path, plan.unit.mode); !c) {
    return HelperFail(std::move(c.error()).Context("secure " + path_text));
  }
  for (const Argv& args : plan.systemctl) {
    // Nothing is rolled back on failure: the unit file stays written when a later systemctl
    // command fails.
    if (auto r = actions.RunSystemctl(args); !r) return r;
  }
  return {};
}

UninstallPlan plan_uninstall(const std::string& unit_path) {
  return UninstallPlan{
      .disable = {"disable", "--now", std::string(kUnitName)}, .unit_path = unit_path, .reload = {"daemon-reload"}};
}

HelperResult<void> execute_uninstall(const UninstallPlan& plan, SystemActions& actions) {
  // Runs while the unit file still exists, because systemctl needs it to disable the service;
  // --now also stops it. The result is ignored so that a service which is not installed does not
  // block the removal.
  actions.RunSystemctlQuietly(plan.disable);
  auto removed = actions.RemoveFile(plan.unit_path);
  if (!removed) {
    return HelperFail(std::move(removed.error()).Context("remove " + PathText(plan.unit_path)));
  }
  // No file was there, so systemd has nothing to reload; a repeated uninstall succeeds.
  if (!*removed) return {};
  return actions.RunSystemctl(plan.reload);
}

// ---- host implementations ----

HelperResult<std::string> HostProbe::ExecutablePath() { return hub::OwnExecutablePath(); }

HelperResult<FileStatus> HostProbe::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return hub::FailErrno();
  return FileStatus{st.st_uid, st.st_mode};
}

std::optional<std::string> HostProbe::GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A command that runs and fails is still a result here; callers must check wait_status. Errors are
// returned for failing to open the streams or to start the program.
HelperResult<CommandOutput> HostProbe::RunCaptured(const Argv& argv) {
  posix::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.Valid()) return hub::FailErrno();
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return hub::FailErrno();
  posix::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return hub::FailErrno();
  posix::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  auto pid = Spawn(argv.front(), argv, null_in.Get(), out_w.Get(), err_w.Get());
  if (!pid) return HelperFail(HelperError::FromErrno(pid.error()));
  // The parent's write ends must be closed before draining. A pipe reports its end once the last
  // write end is gone, so keeping these open would leave DrainPipes waiting forever.
  out_w.Reset();
  err_w.Reset();
  CommandOutput result;
  DrainPipes(out_r.Get(), err_r.Get(), result.out, result.err);
  // Waiting comes after draining: a child blocked on a full pipe would not exit.
  result.wait_status = WaitChild(*pid);
  return result;
}

HelperResult<std::optional<std::string>> HostProbe::ReadFile(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    // Just ENOENT means absent. Other failures, such as a permission error, are returned as errors
    // so that an unreadable unit is not mistaken for a free one.
    if (errno == ENOENT) return std::optional<std::string>();
    return hub::FailErrno();
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hub::FailErrno();
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!hub::IsValidUtf8(text)) return HelperFail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

HelperResult<void> HostActions::WriteFile(const std::string& path, std::string_view contents) {
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid()) return hub::FailErrno();
  while (!contents.empty()) {
    ssize_t n = ::write(fd.Get(), contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return hub::FailErrno();
    }
    // write may take fewer bytes than offered; with 4 of 10 written, the next round offers the
    // remaining 6.
    contents.remove_prefix(static_cast<size_t>(n));
  }
  // Closed by hand because close can still report a failed write. Release gives up ownership
  // first, so the descriptor is not closed a second time.
  if (::close(fd.Release()) != 0) return hub::FailErrno();
  return {};
}

HelperResult<void> HostActions::Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return hub::FailErrno();
  return {};
}

HelperResult<void> HostActions::RunSystemctl(const Argv& args) { return run_systemctl(args, systemctl_); }

void HostActions::RunSystemctlQuietly(const Argv& args) {
  posix::UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Argv argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = Spawn(systemctl_, argv, -1, null_out.Get(), null_out.Get());
  // The status is dropped, but the wait is needed: execute_uninstall removes the unit file next,
  // and the disable must be finished by then.
  if (pid) WaitChild(*pid);
}

HelperResult<bool> HostActions::RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return hub::FailErrno();
}

HelperResult<void> run_systemctl(const Argv& args, const std::string& program) {
  Argv argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = Spawn(program, argv, -1, -1, -1);
  if (!pid) {
    // A program that could not start keeps its OS error as the cause; one that ran and failed is
    // reported below by its exit status or signal.
    return HelperFail(HelperError::FromErrno(pid.error()).Context("run systemctl " + Join(args)));
  }
  int st = WaitChild(*pid);
  if (st < 0) {
    return HelperFail(HelperError::FromErrno(errno).Context("run systemctl " + Join(args)));
  }
  if (!Succeeded(st)) {
    return HelperFail(fmt::format("systemctl {} failed with {}", Join(args), ExitStatusText(st)));
  }
  return {};
}

}  // namespace zelk::helper_linux
