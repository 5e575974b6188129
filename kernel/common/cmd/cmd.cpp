/*
 * Runs external programs and returns what they print. The public functions turn their arguments
 * into an argument vector and pass it to Run, which resolves the program, prepares its input,
 * spawns it, drains its output and then waits for it. Exec and ExecWithInput add the collected
 * output to the error on failure. The awaitable variants pass the same blocking work to
 * RunBlocking.
 */
#include "kernel/common/cmd/cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kernel/common/posix/unique_fd.h"
#include "kernel/common/runtime/runtime.h"

extern char** environ;

namespace zelk::cmd {

namespace {

std::string Reason(int err) {
  std::string reason = std::strerror(err);
  // The cast matters: tolower is undefined for negative char values.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  // Directories carry execute bits too, so they are ruled out first.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// Finds a program on $PATH. Relative entries (and the empty one, meaning ".") are passed
// over: a command must not pick up a program from whatever the working directory is.
Result<std::string> LookPath(const std::string& name) {
  // An unset PATH counts as empty and ends in "not found". With "/usr/bin::bin:/bin" just /usr/bin
  // and /bin are searched, in that order.
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Failf("exec: \"{}\": executable file not found in $PATH", name);
}

std::string ExitText(int status) {
  // Exit code 3 reads "exit status 3"; death by SIGKILL reads "signal: killed".
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name != nullptr ? name : fmt::format("signal {}", WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    std::string out = "signal: " + text;
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return fmt::format("exit status {}", status);
}

using Fd = posix::UniqueFd;

// Starts the program with stdin on /dev/null and stdout and stderr on one pipe, closes its
// copy of every other descriptor, waits for it and returns what it wrote. The error is the
// failure alone; Exec adds the output.
Result<void> Run(const std::vector<std::string>& argv, std::string& output, std::string_view input = {}) {
  if (argv.empty() || argv.front().empty()) return Fail(Error("exec: no command"));
  std::string program = argv.front();
  // A name with a slash is used as given, without a search on $PATH.
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Fail(found.error());
    program = std::move(*found);
  }

  // Standard input comes from an unnamed in-memory file, so no size of input can block the
  // writer against a child that does not read.
  Fd input_file(input.empty() ? -1 : ::memfd_create("cmd-input", MFD_CLOEXEC));
  if (!input.empty()) {
    if (input_file.Get() < 0) return Fail(Error("memfd: " + Reason(errno)));
    // write may take only part of the data or be interrupted, so it goes on from the count already
    // written.
    for (size_t done = 0; done < input.size();) {
      ssize_t n = ::write(input_file.Get(), input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error("write input: " + Reason(errno)));
      done += static_cast<size_t>(n);
    }
    // The child shares this descriptor's file offset, so without the rewind it would start at the
    // end and read nothing.
    if (::lseek(input_file.Get(), 0, SEEK_SET) != 0) return Fail(Error("seek input: " + Reason(errno)));
  }

  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the copies
  // made by dup2 below do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error("pipe: " + Reason(errno)));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_file.Get() >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input_file.Get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), 2);
  // Actions run in the order added, so this comes last: the copies onto 0, 1 and 2 still need the
  // higher descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Signals blocked in the calling thread would otherwise stay blocked in the program.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // a server ignores it; the program must not inherit that
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers lead into argv's strings, which must stay unchanged until the spawn; the list has
  // to end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Must happen before reading: while this process holds a write end, the read below never sees
  // the end of the output.
  write_end.Reset();
  // posix_spawn returns its error code directly, so rc is used and not errno.
  if (rc != 0) return Failf("fork/exec {}: {}", program, Reason(rc));

  char buf[4096];
  int read_err = 0;
  // Drains the pipe before waiting. A child that fills the pipe would block, and waiting for it
  // first would never end.
  for (;;) {
    ssize_t n = ::read(read_end.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Remembered instead of returned, so that the child is still waited for and leaves no
      // zombie.
      read_err = errno;
      break;
    }
    if (n == 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  read_end.Reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error("wait: " + Reason(errno)));
  }
  if (read_err != 0) return Fail(Error("read |0: " + Reason(read_err)));
  // Any exit other than status 0 is an error; output keeps what was read until then.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Error(ExitText(status)));
  return {};
}

}  // namespace

// Splits at single spaces and knows no quoting, so two spaces in a row yield an empty word.
std::vector<std::string> splitArgs(std::string_view line) {
  std::vector<std::string> words;
  size_t start = 0;
  while (true) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) {
      words.emplace_back(line.substr(start));
      break;
    }
    words.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
  // With a pipe sign, all from the third word on becomes one argument: "sh -c ps | wc" gives "sh",
  // "-c" and "ps | wc", leaving the pipe to the shell.
  if (words.size() > 2 && line.find('|') != std::string_view::npos) {
    std::string rest = words[2];
    for (size_t i = 3; i < words.size(); ++i) rest += " " + words[i];
    return {words[0], words[1], rest};
  }
  return words;
}

Result<std::string> Exec(const std::vector<std::string>& argv) {
  std::string output;
  auto r = Run(argv, output);
  // Run fills output even when it fails, so the message carries both, as in "exit status 1, "
  // followed by the program's own text.
  if (!r) return Fail(Error::Wrap(fmt::format("{}, {}", r.error().Message(), output), r.error()));
  return output;
}

Result<std::string> ExecWithInput(const std::vector<std::string>& argv, std::string_view input) {
  std::string output;
  auto r = Run(argv, output, input);
  if (!r) return Fail(Error::Wrap(fmt::format("{}, {}", r.error().Message(), output), r.error()));
  return output;
}

Result<std::string> ExecCmd(std::string_view line) { return Exec(splitArgs(line)); }

// Takes the line by value: a view could dangle once the coroutine is suspended. The lambda then
// owns the string for as long as the work runs.
boost::asio::awaitable<Result<std::string>> ExecCmdAsync(std::string line) {
  auto work = [line = std::move(line)] { return ExecCmd(line); };
  auto out = co_await RunBlocking(std::move(work));
  co_return out;
}

// Skips the splitting, so arguments that contain spaces arrive whole.
boost::asio::awaitable<Result<std::string>> ExecAsync(std::vector<std::string> argv) {
  auto work = [argv = std::move(argv)] { return Exec(argv); };
  auto out = co_await RunBlocking(std::move(work));
  co_return out;
}

}  // namespace zelk::cmd
