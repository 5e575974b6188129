#include "helper/service/hub/managed_core.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

#include "helper/service/hub/core_capabilities.h"
#include "helper/service/hub/sha256.h"
#include "helper/service/hub/text.h"

extern char** environ;

namespace zelk::hub {
namespace {

// A line of the error stream is cut at this length, so a core that never writes a line feed
// cannot grow the reader without bound.
constexpr size_t kMaxErrorLine = 64 * 1024;

void AppendLine(MessageLog& log, std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  log.log_message(LossyUtf8(line));
  line.clear();
}

// Copies the core's standard error into the message log, line by line, until the pipe ends.
// It must keep draining while the core runs: a core whose error pipe is full stalls.
void ReadErrorStream(posix::UniqueFd fd, std::shared_ptr<MessageLog> log) {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        AppendLine(*log, line);
      } else {
        line.push_back(buf[i]);
        if (line.size() >= kMaxErrorLine) AppendLine(*log, line);
      }
    }
  }
  if (!line.empty()) AppendLine(*log, line);
}

void StartErrorStreamReader(posix::UniqueFd fd, const std::shared_ptr<MessageLog>& log) {
  try {
    std::thread(ReadErrorStream, std::move(fd), log).detach();
  } catch (const std::exception&) {
    // No thread: the pipe is closed with fd, and the core's writes to its error stream fail.
  }
}

bool ReadAll(int fd, void* data, size_t size, size_t* got) {
  auto* p = static_cast<char*>(data);
  *got = 0;
  while (*got < size) {
    ssize_t n = ::read(fd, p + *got, size - *got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

HelperResult<std::string> LocateOwnDirectory() {
  auto exe = OwnExecutablePath();
  if (!exe) return HelperFail(std::move(exe.error()));
  auto dir = ParentDirectory(*exe);
  if (!dir) return HelperFail("helper executable has no parent directory");
  return *dir;
}

}  // namespace

HelperResult<std::string> OwnExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return FailErrno();
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> ParentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (path.empty() || path == "/" || slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

HelperResult<std::string> core_path() {
  auto dir = LocateOwnDirectory();
  if (!dir) return HelperFail(std::move(dir.error()));
  std::string path = *dir;
  if (path.back() != '/') path.push_back('/');
  path.append(kCoreExecutableName);
  return path;
}

CoreImage ProductionCoreImage(std::string sha256) {
  return CoreImage{.core_path = core_path, .own_executable = OwnExecutablePath, .sha256 = std::move(sha256)};
}

// ---- ChildProcess ----

bool ChildProcess::Signal(int sig) {
  if (status_) return false;  // reaped: the pid may belong to someone else now
  if (pidfd_.Valid()) {
    return ::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0) == 0;
  }
  return ::kill(pid_, sig) == 0;
}

HelperResult<bool> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r < 0) {
        if (errno == EINTR) continue;
        return FailErrno();
      }
      if (r == pid_) status_ = st;
    }
    if (status_) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kExitPollInterval);
  }
}

// ---- the credential switch in the child ----

int adopt_core_owner(uint32_t owner_gid, uint32_t owner_uid) {
  // Raw system calls: in the forked child only async-signal-safe work is allowed, and the
  // group must change while the process still has the right to change it.
  if (::syscall(SYS_setresgid, owner_gid, 0, 0) != 0) return errno;
  if (::syscall(SYS_setresuid, owner_uid, 0, 0) != 0) return errno;
  return 0;
}

// ---- CoreSupervisor ----

CoreSupervisor::LockedSlot::LockedSlot(CoreSupervisor* s) : supervisor_(s), lock_(s->MANAGED_CORE_) {}

HelperResult<void> CoreSupervisor::LockedSlot::release_managed_core() {
  std::optional<ManagedCore>& slot = Core();
  if (!slot) return {};
  ChildProcess& child = slot->child;
  if (child.Signal(SIGTERM)) {
    auto exited = child.wait_for_exit(kWaitAfterTerm);
    if (!exited) return HelperFail(std::move(exited.error()));
    if (*exited) {
      slot.reset();
      return {};
    }
  }
  if (!child.ExitStatus()) child.Signal(SIGKILL);  // a failure to send is ignored
  auto exited = child.wait_for_exit(kWaitAfterKill);
  if (!exited) return HelperFail(std::move(exited.error()));
  if (!*exited) return HelperFail("Core did not exit after termination");
  slot.reset();
  return {};
}

CoreSupervisor::CoreSupervisor(CoreImage image, std::shared_ptr<MessageLog> log, EnvLookup env)
    : image_(std::move(image)), log_(std::move(log)), env_(std::move(env)) {}

CoreSupervisor::~CoreSupervisor() {
  // The service releases its core at shutdown; this only keeps a forgotten core from
  // outliving its supervisor.
  auto slot = lock_surviving_poison();
  (void)slot.release_managed_core();
}

HelperResult<VerifiedCore> CoreSupervisor::Verify() const {
  auto path = image_.core_path();
  if (!path) return HelperFail(std::move(path.error()));
  auto dir = ParentDirectory(*path);
  if (!dir) return HelperFail("Core executable has no parent directory");
  posix::UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return FailErrno();
  // The verified file is what runs as root, so nobody but root may be able to change it
  // between the hash and the exec.
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return FailErrno();
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0022) != 0) {
    return HelperFail("Core executable must be owned by root and not writable by group or others");
  }
  auto digest = Sha256OfFile(file.Get());
  if (!digest) return HelperFail(std::move(digest.error()));
  if (image_.sha256.size() != 64 || *digest != image_.sha256) {
    return HelperFail("Core executable SHA256 mismatch");
  }
  return VerifiedCore{.path = std::move(*path), .directory = std::move(*dir), .file = std::move(file)};
}

HelperResult<void> CoreSupervisor::CheckAddress(std::string_view address) const {
  auto owner = owner_from_env(env_);
  if (!owner) return HelperFail(owner.error().Message());
  std::string path(address);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FailErrno();
  if (!S_ISSOCK(st.st_mode) || st.st_uid != owner->uid) {
    return HelperFail("Core address is not a socket owned by the Helper owner");
  }
  return {};
}

HelperResult<ChildProcess> CoreSupervisor::Launch(const VerifiedCore& core, std::string_view address) {
  auto owner = owner_from_env(env_);
  if (!owner) return HelperFail(owner.error().Message());

  // Everything the child touches is prepared before fork: after it, only async-signal-safe
  // calls are allowed, because other threads of the helper may hold locks.
  std::string arg0 = core.path;
  std::string arg1(address);
  std::string cwd = core.directory;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  char empty_path[] = "";
  const int exe_fd = core.file.Get();
  const uint32_t gid = owner->gid, uid = owner->uid;
  const uint64_t keep_caps = core_capability_mask();

  int err_pipe[2], report_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return FailErrno();
  posix::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return FailErrno();
  posix::UniqueFd report_r(report_pipe[0]), report_w(report_pipe[1]);

  pid_t pid = ::fork();
  if (pid < 0) return FailErrno();
  if (pid == 0) {
    int e = 0;
    if (err_w.Get() == STDERR_FILENO) {
      if (::fcntl(STDERR_FILENO, F_SETFD, 0) != 0) e = errno;
    } else if (::dup2(err_w.Get(), STDERR_FILENO) < 0) {
      e = errno;
    }
    if (e == 0 && ::chdir(cwd.c_str()) != 0) e = errno;
    if (e == 0) e = adopt_core_owner(gid, uid);
    if (e == 0) e = restrict_core_capabilities(keep_caps);
    if (e == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      // Nothing of the helper's (its listener, its clients' connections) leaks into the core.
      ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
      ::syscall(SYS_execveat, exe_fd, empty_path, argv, environ, AT_EMPTY_PATH);
      e = errno;
    }
    ssize_t ignored = ::write(report_pipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }

  err_w.Reset();
  report_w.Reset();
  int child_errno = 0;
  size_t got = 0;
  bool read_ok = ReadAll(report_r.Get(), &child_errno, sizeof child_errno, &got);
  if (!read_ok || got != 0) {
    int launch_errno = got == sizeof child_errno ? child_errno : (read_ok ? EIO : errno);
    // The child reported a failure and is exiting; if the report could not be read at all,
    // it may have started the core, which must not run unmanaged.
    if (!read_ok) ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return HelperFail(HelperError::FromErrno(launch_errno));
  }

  posix::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  StartErrorStreamReader(std::move(err_r), log_);
  return ChildProcess(pid, std::move(pidfd));
}

std::expected<StartedCore, StartError> CoreSupervisor::start(std::string_view address, std::string_view session_id) {
  auto slot = lock_surviving_poison();
  if (auto released = slot.release_managed_core(); !released) {
    log_->log_message("Helper could not release the managed Core: " + released.error().Message());
    return std::unexpected(StartError{StartFailure::kReleaseFailed, std::move(released.error())});
  }
  auto verified = Verify();
  if (!verified) {
    return std::unexpected(StartError{StartFailure::kVerificationFailed, std::move(verified.error())});
  }
  if (auto ok = CheckAddress(address); !ok) {
    return std::unexpected(StartError{StartFailure::kAddressRefused, std::move(ok.error())});
  }
  auto child = Launch(*verified, address);
  if (!child) {
    log_->log_message(child.error().Message());
    return std::unexpected(StartError{StartFailure::kLaunchFailed, std::move(child.error())});
  }
  auto pid = static_cast<uint32_t>(child->Pid());
  slot.Core().emplace(ManagedCore{std::string(session_id), std::move(*child)});
  return StartedCore{std::string(session_id), pid};
}

}  // namespace zelk::hub
