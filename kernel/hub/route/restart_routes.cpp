/*
 * Answers restart and upgrade requests and swaps the running process for a new image. restart and
 * upgradeCore look up the executable, return a 200 and leave the replacement in AfterFlush, which
 * whoever writes the reply has to run afterwards. That callback starts a detached thread ending in
 * restartExecutable, which shuts down, rebuilds the arguments, flushes the log and calls execve.
 * updateUI involves no restart and reports just the outcome of the download.
 */
#include "kernel/hub/route/restart_routes.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "kernel/common/cpus/cpus.h"
#include "kernel/common/log/log.h"

extern char** environ;

namespace zelk::route {
namespace {

// Go-style %q of a text.
std::string Quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// Items are separated by blanks, not commas: a and b give ["a" "b"].
std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ' ';
    out += Quote(items[i]);
  }
  return out + "]";
}

RouteResult StatusOk() { return JsonResult(200, nlohmann::ordered_json{{"status", "ok"}}); }

// The restart runs on a thread of its own: the reply has been flushed by then, and the
// shutdown may wait for kernel tasks that the calling thread would otherwise have to serve.
std::function<void()> RestartAfterFlush(std::function<void()> shutdown, std::string executable) {
  return [shutdown = std::move(shutdown), executable = std::move(executable)] {
    // The thread gets copies, since once detached it may outlive this callback and the result that
    // held it.
    std::thread([shutdown, executable] {
      RunOnProcessCpus();
      restartExecutable(shutdown, executable);
    }).detach();
  };
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("{}", ec.message());
  return path.string();
}

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument in cmdline ends with a NUL, so "core\0-d\0" gives core and -d. Two NULs in a row
  // yield an empty argument, which is kept, and a last piece without a NUL runs to the end of the
  // data.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void restartExecutable(const std::function<void()>& shutdown, std::string executable) {
  if (shutdown) shutdown();
  std::vector<std::string> args = ProcessArguments();
  // The program name is left out of the logged list; with one argument or none the list is empty.
  log::Infoln("restarting: {} {}", Quote(executable),
              QuoteList(std::vector<std::string>(args.size() > 1 ? args.begin() + 1 : args.end(), args.end())));
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers lead into the strings of args, which must stay alive and unchanged until execve
  // has read them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful execve discards this process's memory, including any log text still buffered.
  log::Flush();
  // Sockets and files of this run must not outlive it in the new image: its listeners would
  // find their ports taken.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(executable.c_str(), argv.data(), environ);
  // Reached only when execve has failed, as it does not return otherwise. The kernel is already
  // shut down, so there is nothing to go back to. The descriptors were merely marked close-on-exec
  // and are still open for this message.
  log::Fatal(fmt::format("restarting: {}", std::strerror(errno)));
}

RouteResult restart(const MaintenanceServices& services) {
  auto executable = ExecutablePath();
  if (!executable) return ErrorResult(500, "getting path: " + executable.error().Message());
  RouteResult result = StatusOk();
  result.AfterFlush = RestartAfterFlush(services.Shutdown, std::move(*executable));
  return result;
}

// The parameters are taken by value because the coroutine uses them after suspending, when a
// caller's references might be gone.
web::Task<RouteResult> upgradeCore(MaintenanceServices services, std::string channel, std::string force) {
  log::Infoln("start update");
  // The path is read before the update: if the running file gets unlinked, Linux shows this link
  // with " (deleted)" appended, and the restart would miss the new file.
  auto executable = ExecutablePath();
  if (!executable) co_return ErrorResult(500, "getting path: " + executable.error().Message());
  if (!services.UpdateCore) co_return ErrorResult(500, "the kernel updater is not available");
  // Only the exact text "true" forces the update; "TRUE" or "1" does not. The path is copied, as
  // the restart below needs it again.
  if (auto r = co_await services.UpdateCore(*executable, std::move(channel), force == "true"); !r) {
    log::Warnln("{}", r.error().Message());
    co_return ErrorResult(500, r.error().Message());
  }
  RouteResult result = StatusOk();
  result.AfterFlush = RestartAfterFlush(services.Shutdown, std::move(*executable));
  co_return result;
}

web::Task<RouteResult> updateUI(MaintenanceServices services) {
  if (!services.DownloadUI) co_return ErrorResult(500, "the web UI updater is not available");
  if (auto r = co_await services.DownloadUI(); !r) {
    log::Warnln("{}", r.error().Message());
    co_return ErrorResult(500, r.error().Message());
  }
  co_return StatusOk();
}

}  // namespace zelk::route
