/*
 * Starts a program through posix_spawnp with its standard streams redirected, feeds it the
 * optional input, collects both outputs and reaps it. A failure before the program starts closes
 * the pipes opened so far and returns an error; after that the call returns a ProcessExit whatever
 * the exit code. The order matters: output is drained to its end before waitpid, since a program
 * blocked on a full pipe would never exit.
 */
#include "app/common/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>

extern char** environ;

namespace zelk::ui {
namespace {

// Reads both pipes to their ends at once, so that neither fills while the other is read.
void Drain(int out_fd, int err_fd, ProcessExit& ran) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&ran.stdoutText, &ran.stderrText};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A closed or failed pipe is marked -1, which poll skips, and the loop ends when both are.
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

Result<ProcessExit> RunAndWait(const std::vector<std::string>& argv, const std::optional<std::string>& stdinText) {
  if (argv.empty()) return Fail(Error::Argument("no program to run"));
  int in[2] = {-1, -1}, out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the program, while the dup2 copies below stay open in
  // it.
  if (stdinText && ::pipe2(in, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    if (in[0] >= 0) ::close(in[0]), ::close(in[1]);
    return Fail(Error::FromErrno("pipe", errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    if (in[0] >= 0) ::close(in[0]), ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    return Fail(Error::FromErrno("pipe", errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinText) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The program's ends must be closed here: while this process held a write end, Drain would never
  // see the end of output.
  if (in[0] >= 0) ::close(in[0]);
  if (rc != 0) {
    if (in[1] >= 0) ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawnp returns the error number itself and need not set errno.
    return Fail(Error::FromErrno("start " + argv[0], rc));
  }
  if (stdinText) {
    // A program that stops reading early must not stop this one: MSG_NOSIGNAL is for sockets,
    // so the write ignores EPIPE with SIGPIPE blocked for this thread.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    size_t done = 0;
    while (done < stdinText->size()) {
      ssize_t n = ::write(in[1], stdinText->data() + done, stdinText->size() - done);
      if (n < 0 && errno == EINTR) continue;
      // EPIPE lands here: the rest of the input is dropped and the output is still collected.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in[1]);
    // Consume a SIGPIPE raised by the write before unblocking.
    timespec zero{0, 0};
    // A zero timeout only polls, so this ends at once when no SIGPIPE is pending.
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
  ProcessExit ran;
  Drain(out[0], err[0], ran);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

}  // namespace zelk::ui
