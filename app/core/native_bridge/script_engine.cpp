/*
 * Runs an override script in a child process and returns what it printed. EvaluateScript wires a
 * socket to the child's stdin and a pipe to its stdout, starts it, and lets Exchange move both
 * streams until the child closes its output or the limit passes. The child is then reaped, and its
 * exit status decides whether the collected text is the result or the script's error.
 */
#include "app/core/native_bridge/script_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/platform/platform.h"

extern char** environ;

namespace zelk::app {
namespace {

using Clock = std::chrono::steady_clock;

// Feeds the input and collects the output at once (either may fill a pipe), until the runner
// closes its output or the deadline passes.
bool Exchange(int in, int out, std::string_view input, std::string& output, Clock::time_point deadline) {
  size_t written = 0;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{out, POLLIN, 0}, {in, POLLOUT, 0}};
    nfds_t count = in >= 0 ? 2 : 1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int ready = ::poll(fds, count, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n =
          (fds[1].revents & POLLOUT) ? ::send(in, input.data() + written, input.size() - written, MSG_NOSIGNAL) : -1;
      if (n > 0) written += static_cast<size_t>(n);
      // Closing our end gives the runner its end of input. A failed send also ends the writing but
      // not the exchange, since a runner that stopped reading may still have an error text to
      // deliver.
      if (n < 0 || written == input.size()) {
        ::close(in);
        in = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(out, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (in >= 0) ::close(in);
        return true;
      }
      output.append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

std::string ScriptRunnerPath() {
  if (const char* p = std::getenv("ZELKCLOUD_SCRIPT_RUNNER"); p && *p) return p;
  return executableDir() + "/ZelkScriptRunner";
}

ui::Result<std::string> EvaluateScript(std::string_view script, std::string_view configJson,
                                       std::chrono::milliseconds limit) {
  // The input goes over a socket: a runner that ends before reading it all must not raise
  // SIGPIPE in the application.
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    return ui::Fail(ui::Error::FromErrno("socketpair", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return ui::Fail(ui::Error::FromErrno("pipe", err));
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pairs are close-on-exec, but the copies made by dup2 are not, so the runner inherits just
  // its stdin and stdout from them.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string runner = ScriptRunnerPath();
  char* argv[] = {const_cast<char*>(runner.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, runner.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return ui::Fail(ui::Error::FromErrno("start the script runner " + runner, rc));
  }
  // The script's length in bytes comes first, so the runner can tell where the configuration
  // starts: script "let x" with "{}" is sent as "5\nlet x{}". The configuration needs no length,
  // as it runs to the end of input.
  std::string input = std::to_string(script.size()) + "\n";
  input.append(script);
  input.append(configJson);
  std::string output;
  bool finished = Exchange(in[1], out[0], input, output, Clock::now() + limit);
  ::close(out[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) {
    return ui::Fail(ui::Error::Timeout("script did not finish within " + std::to_string(limit.count() / 1000) + " s"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return ui::Fail(ui::Error::Format(output));
  // This is the raw wait status, not the exit code: an exit code of 3 appears as 768.
  return ui::Fail(ui::Error::Fault("the script runner ended abnormally (status " + std::to_string(status) + ")"));
}

}  // namespace zelk::app
