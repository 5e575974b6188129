/*
 * Starts the core process, either spawned as a child with piped streams or requested from the
 * helper service, and hands back a lease through which it is later stopped. Control runs from the
 * resolver, which picks a launcher, through that launcher's start to a lease for the session. A
 * failed helper start is followed by a release request, and two of its error codes then lead to a
 * direct start. A lease keeps the future of its running stop, so overlapping calls share one
 * attempt. Child output and exits arrive through GLib sources, so the main loop must run for them
 * to be seen.
 */
#include "app/core/launcher/launcher.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "app/common/print/print.h"
#include "app/common/utils/utf8.h"
#include "app/core/native_bridge/native_bridge.h"
#include "kernel/common/posix/core_environment.h"

// POSIX leaves this declaration to the program. It has to stand outside the namespace to name the
// C library's variable.
extern char** environ;

namespace zelk::app {
namespace {

using ui::commonPrint;
using ui::Error;
using ui::PrintLevel;
using ui::Result;

// Owns the UI's ends of the three pipes and the sources that watch them. The exit watch is
// separate: it holds just a weak reference, so it can outlive this object and still reap the
// child.
class SpawnedChild : public ChildProcess, public std::enable_shared_from_this<SpawnedChild> {
 public:
  explicit SpawnedChild(pid_t pid) : pid_(pid) {}
  ~SpawnedChild() override {
    // The stream callbacks receive a raw pointer to this object, so their sources must be gone
    // before it is. An id of 0 means the callback already ended its own source, and removing that
    // again would be an error in GLib.
    for (guint id : {out_watch_, err_watch_}) {
      if (id) g_source_remove(id);
    }
    for (int fd : {in_fd_, out_fd_, err_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int64_t pid() const override { return pid_; }
  ui::Future<int> exited() const override { return exit_.future(); }
  bool Signal(int sig) override {
    // Never signal a reaped pid: it may belong to another process by now.
    if (exit_.IsCompleted()) return false;
    // True means that the signal was delivered, not that the child ended. A child that has exited
    // but is not yet reaped still accepts it.
    return ::kill(pid_, sig) == 0;
  }

  // Takes ownership of the three descriptors. It needs an existing shared_ptr to this object
  // because of shared_from_this, so it cannot be called from the constructor.
  void Watch(int in_fd, int out_fd, int err_fd) {
    // Nothing is written here, but the descriptor stays open until destruction, so the child does
    // not see end of input on its standard input earlier.
    in_fd_ = in_fd;
    out_fd_ = out_fd;
    err_fd_ = err_fd;
    // The weak pointer lives on the heap because GLib carries a plain pointer. GLib's destroy
    // callback deletes it when the watch ends, whether or not the child object still exists.
    auto* self = new std::weak_ptr<SpawnedChild>(shared_from_this());
    g_child_watch_add_full(G_PRIORITY_DEFAULT, pid_, OnExit, self,
                           [](gpointer p) { delete static_cast<std::weak_ptr<SpawnedChild>*>(p); });
    out_watch_ = g_unix_fd_add(out_fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnStdout, this);
    err_watch_ = g_unix_fd_add(err_fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnStderr, this);
  }

 private:
  static void OnExit(GPid, gint status, gpointer data) {
    auto self = static_cast<std::weak_ptr<SpawnedChild>*>(data)->lock();
    if (self) self->exit_.Complete(status);
  }

  static gboolean OnStdout(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<SpawnedChild*>(data);
    char buf[4096];
    // The output is read and dropped. Without a reader the pipe would fill up and the child would
    // block in a write.
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0 || (n < 0 && errno == EAGAIN)) return G_SOURCE_CONTINUE;
    // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared first to keep the
    // destructor from removing it a second time.
    self->out_watch_ = 0;
    return G_SOURCE_REMOVE;
  }

  static gboolean OnStderr(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<SpawnedChild*>(data);
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
    if (n <= 0) {
      self->err_watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    std::string chunk(buf, static_cast<size_t>(n));
    if (!ui::IsValidUtf8(chunk)) {
      // The chunk is not logged; the failure goes to the uncaught-error log.
      commonPrint().log("Uncaught error: Core standard error is not valid UTF-8", PrintLevel::error);
    } else {
      commonPrint().log(chunk, PrintLevel::warning);
    }
    return G_SOURCE_CONTINUE;
  }

  pid_t pid_;
  ui::Completer<int> exit_;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  guint out_watch_ = 0, err_watch_ = 0;
};

// Lease on a core that is a child of the UI. Holding the child keeps its pipes open and its output
// drained for as long as the lease lives.
class DirectCoreLease : public CoreProcessLease {
 public:
  DirectCoreLease(std::string sessionId, std::shared_ptr<ChildProcess> child)
      : session_(std::move(sessionId)), child_(std::move(child)) {}
  const std::string& sessionId() const override { return session_; }
  int64_t pid() const override { return child_->pid(); }
  CoreProcessOwner owner() const override { return CoreProcessOwner::direct; }

  ui::Future<Result<CoreProcessStopResult>> stop(ui::Duration timeout) override {
    if (stop_) return *stop_;
    stop_ = scope_.Start(DoStop(timeout));
    return *stop_;
  }

 private:
  ui::Task<Result<CoreProcessStopResult>> DoStop(ui::Duration timeout) {
    // The local copy keeps the child alive across the wait below.
    auto child = child_;
    // Records whether the signal was sent, and the second result field whether the exit was seen.
    // A child that ignores SIGTERM gives {true, false} after the timeout, and one already reaped
    // gives {false, true} at once.
    bool stopped = child->Signal(SIGTERM);
    auto exit = co_await ui::WithTimeout(child->exited(), timeout);
    if (exit) co_return CoreProcessStopResult{stopped, true};
    stop_.reset();  // a later stop signals and waits again
    co_return CoreProcessStopResult{stopped, false};
  }

  std::string session_;
  std::shared_ptr<ChildProcess> child_;
  std::optional<ui::Future<Result<CoreProcessStopResult>>> stop_;
  ui::TaskScope scope_;
};

// Lease on a core that the helper runs. Its exit cannot be awaited as a child's can, so the
// helper's answer, or failing that the process probe, decides whether it is gone.
class HelperCoreLease : public CoreProcessLease {
 public:
  HelperCoreLease(std::string sessionId, int64_t pid, HelperClient* client, ProcessProbe probe)
      : session_(std::move(sessionId)), pid_(pid), client_(client), probe_(std::move(probe)) {}
  const std::string& sessionId() const override { return session_; }
  int64_t pid() const override { return pid_; }
  CoreProcessOwner owner() const override { return CoreProcessOwner::helper; }

  // The timeout is not used here: the wait lasts as long as the helper request does.
  ui::Future<Result<CoreProcessStopResult>> stop(ui::Duration) override {
    if (stop_) return *stop_;
    stop_ = scope_.Start(DoStop());
    return *stop_;
  }

 private:
  ui::Task<Result<CoreProcessStopResult>> DoStop() {
    auto r = co_await client_->stop(session_);
    // A valid reply counts as confirmation even when it says that nothing was stopped, so a core
    // that was not running gives {false, true}.
    if (r) co_return CoreProcessStopResult{r->stopped, true};
    stop_.reset();  // a later stop asks the helper again
    const auto* he = r.error().As<HelperException>();
    if (he && he->code == "transportError") {
      auto alive = probe_(pid_);
      // Only a probe that succeeded and found no process releases the session. If the probe itself
      // failed, or the process is alive, the helper's error is returned, since the core may still
      // be running.
      if (alive && !*alive) {
        commonPrint().log("Helper is unreachable and Core " + std::to_string(pid_) + " has already exited; session " +
                              session_ + " is released",
                          PrintLevel::warning);
        co_return CoreProcessStopResult{false, true};
      }
    }
    co_return ui::Fail(r.error());
  }

  std::string session_;
  int64_t pid_;
  HelperClient* client_;
  ProcessProbe probe_;
  std::optional<ui::Future<Result<CoreProcessStopResult>>> stop_;
  ui::TaskScope scope_;
};

}  // namespace

std::string_view OwnerName(CoreProcessOwner o) { return o == CoreProcessOwner::direct ? "direct" : "helper"; }

Result<std::shared_ptr<ChildProcess>> StartChildProcess(const std::string& executable,
                                                        const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return ui::Fail(Error::FromErrno("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // The closes below may overwrite errno, so it is saved first.
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    return ui::Fail(Error::FromErrno("pipe", e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return ui::Fail(Error::FromErrno("pipe", e));
  }
  // The copies on 0, 1 and 2 do not inherit close-on-exec, while the pipe descriptors themselves
  // have it. The new program therefore keeps the three standard streams and no other pipe end.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s;
  argv_s.push_back(executable);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Takes pointers into argv_s, so it must follow the last insertion: a reallocation or a moved
  // string would leave them dangling.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = posix::CoreEnvironment(environ);
  auto envp = posix::EnvironmentPointers(env_s);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and it takes the executable as
  // a path without searching PATH.
  int rc = ::posix_spawn(&pid, executable.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The child's pipe ends are closed here on success and failure alike. If the UI kept a write end
  // open, its reads would not reach end of file after the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    return ui::Fail(Error::FromErrno("Failed to start " + executable, rc));
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  // The read ends are non-blocking by now, so a callback with nothing to read gets EAGAIN and does
  // not stall the main loop. The child's write ends are not affected.
  auto child = std::make_shared<SpawnedChild>(pid);
  child->Watch(in[1], out[0], err[0]);
  return std::shared_ptr<ChildProcess>(child);
}

// The future is ready on return, since spawning needs no wait. The socket path is the core's only
// argument, and the session id stays on the lease.
ui::Future<Result<LeasePtr>> DirectCoreLauncher::start(const std::string& socketPath, const std::string& sessionId) {
  auto child = start_(core_path_, {socketPath});
  if (!child) return ui::MakeReadyFuture<Result<LeasePtr>>(ui::Fail(child.error()));
  if (!*child) {
    return ui::MakeReadyFuture<Result<LeasePtr>>(ui::Fail(Error::State("stdio is not connected")));
  }
  return ui::MakeReadyFuture<Result<LeasePtr>>(LeasePtr(std::make_shared<DirectCoreLease>(sessionId, *child)));
}

ui::Future<Result<LeasePtr>> HelperLauncher::start(const std::string& socketPath, const std::string& sessionId) {
  // The coroutine takes its strings by value, because the caller's references may be gone by the
  // time it resumes.
  return scope_.Start(DoStart(socketPath, sessionId));
}

ui::Task<Result<LeasePtr>> HelperLauncher::DoStart(std::string socketPath, std::string sessionId) {
  auto r = co_await client_->start(socketPath, sessionId);
  if (r) {
    // The core the helper runs is root: the bridge admits a root peer only with this pid.
    NativeBridge::instance().expectHelperCore(r->pid);
    co_return LeasePtr(std::make_shared<HelperCoreLease>(r->sessionId, r->pid, client_, probe_));
  }
  // The helper may hold a half-started core for this session: release it first.
  auto released = co_await client_->stop(sessionId);
  if (!released) {
    commonPrint().log(
        "Failed to release Helper session " + sessionId + " after a start failure: " + released.error().Message(),
        PrintLevel::warning);
  }
  // The caller gets the start error even if the release failed too, because FallbackCoreLauncher
  // decides by its code. The release has been attempted by then, so a direct core is not started
  // before it.
  co_return ui::Fail(r.error());
}

ui::Future<Result<LeasePtr>> FallbackCoreLauncher::start(const std::string& socketPath, const std::string& sessionId) {
  return scope_.Start(DoStart(socketPath, sessionId));
}

ui::Task<Result<LeasePtr>> FallbackCoreLauncher::DoStart(std::string socketPath, std::string sessionId) {
  auto r = co_await helper_->start(socketPath, sessionId);
  if (r) co_return r;
  const auto* he = r.error().As<HelperException>();
  // With these two codes the helper answered but could not verify or launch the core. Other
  // errors, such as transportError, are returned unchanged and start no second core.
  if (he && (he->code == "coreVerificationFailed" || he->code == "processLaunchFailed")) {
    commonPrint().log("Helper could not start the Core (" + he->Text() + "); falling back to direct Core",
                      PrintLevel::warning);
    co_return co_await direct_->start(socketPath, sessionId);
  }
  co_return r;
}

ui::Future<LauncherPtr> HelperLauncherResolver::resolve() { return scope_.Start(DoResolve()); }

ui::Task<LauncherPtr> HelperLauncherResolver::DoResolve() {
  // When the helper is not usable the probe is not called at all. Otherwise notReady and
  // manifestMissing both lead to the direct launcher.
  if (!usable_) co_return direct_;
  HelperReadiness ready = co_await probe_();
  if (ready == HelperReadiness::ready) co_return LauncherPtr(std::make_shared<FallbackCoreLauncher>(helper_, direct_));
  co_return direct_;
}

}  // namespace zelk::app
