/*
 * Gives the core its root rights and handles the application's other dealings with the desktop:
 * leaving, and starting at login. Authorization prefers the helper service when systemd is
 * present, installing it through pkexec and polling until it is ready; otherwise it makes the core
 * set-user-id through sudo. Blocking programs run on a worker, while the System's own state is
 * changed by its tasks. Shared futures let overlapping calls to init or authorizeCore join the run
 * in progress.
 */
#include "app/system/system.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/common/async/worker.h"
#include "app/common/crypto/crypto.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/platform/platform.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using ui::PrintLevel;

void LogLine(const std::string& text, PrintLevel level = PrintLevel::info) { ui::commonPrint().log(text, level); }

}  // namespace

SystemServices SystemServices::Platform() {
  SystemServices s;
  s.run = [](const std::vector<std::string>& argv, const std::optional<std::string>& in) {
    return ui::RunAndWait(argv, in);
  };
  s.readiness = [](bool logFailure, std::optional<ui::Duration> timeout) {
    return HelperClient::instance().readiness(logFailure, timeout);
  };
  s.systemdPresent = [] {
    std::error_code ec;
    return fs::is_directory("/run/systemd/system", ec);
  };
  s.corePath = app::corePath();
  s.helperPath = app::executableDir() + "/NimbraHelperService";
  return s;
}

// Closes the quotes, adds an escaped quote and opens them again, so it's becomes 'it'\''s' and the
// shell reads it as one word.
std::string ShellSingleQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

ui::Future<int> System::init() {
  if (pending_init_) return *pending_init_;
  if (version_) return ui::MakeReadyFuture(*version_);
  // This platform has no device information beyond its kind: no TV, version 0.
  auto run = [](System* self) -> ui::Task<int> {
    self->version_ = 0;
    self->pending_init_.reset();
    co_return 0;
  };
  auto f = scope_.Start(run(this));
  // Stored only while the task is unfinished; a finished run has already cleared the field and
  // cached its version.
  if (!f.IsDone()) pending_init_ = f;
  return f;
}

bool System::isAppImage() const { return std::getenv("APPIMAGE") != nullptr; }

bool System::hasHelperService() {
  if (isAppImage()) return false;
  // The first answer is kept for the life of this object; a missing callback counts as no systemd.
  if (!has_systemd_) has_systemd_ = s_.systemdPresent && s_.systemdPresent();
  return *has_systemd_;
}

ui::Task<ui::Result<bool>> System::checkIsAdmin() {
  if (hasHelperService()) co_return (co_await s_.readiness(true, std::nullopt)) == HelperReadiness::ready;
  // Copied into locals so the worker's function holds its own values and does not reach into this
  // object.
  auto run = s_.run;
  const std::string core = s_.corePath;
  auto ran = co_await ui::OnWorker([run, core] { return run({"stat", "-c", "%U:%G %A", core}, std::nullopt); });
  // A failed stat is an error, not false, so the caller can tell "unknown" from "no rights".
  if (!ran) co_return ui::Fail(ran.error());
  if (ran->status != 0) co_return ui::Fail(ui::Error::Io("stat " + core + " failed: " + ui::Trim(ran->stderrText)));
  const std::string owner = ui::Trim(ran->stdoutText);
  // Output such as "root:root -rwsr-sr-x" passes; "root:root -rwxr-xr-x" does not, for want of the
  // s.
  co_return owner.starts_with("root:") && owner.find("rws") != std::string::npos;
}

ui::Future<AuthorizeCode> System::authorizeCore() {
  if (pending_authorize_) return *pending_authorize_;
  auto run = [](System* self) -> ui::Task<AuthorizeCode> {
    AuthorizeCode code = AuthorizeCode::error;
    try {
      code = co_await self->Authorize();
    } catch (...) {
      // Cleared on a throw as well, or later calls would keep receiving the failed future.
      self->pending_authorize_.reset();
      throw;
    }
    self->pending_authorize_.reset();
    co_return code;
  };
  auto f = scope_.Start(run(this));
  // If the task finished inside Start, its reset has already run; storing f now would hand that
  // old result to every later call.
  if (!f.IsDone()) pending_authorize_ = f;
  return f;
}

// The order matters: the helper is tried first, an AppImage is refused before any prompt, and the
// password is asked only if the core is not already known to have rights. The code none means
// nothing had to be done.
ui::Task<AuthorizeCode> System::Authorize() {
  if (hasHelperService()) co_return co_await registerService();
  if (isAppImage()) {
    LogLine("TUN cannot be authorized inside an AppImage: the bundled Core is on a read-only nosuid mount",
            PrintLevel::error);
    co_return AuthorizeCode::error;
  }
  auto admin = co_await checkIsAdmin();
  // A failed check is only logged; the flow goes on to the password, since the rights may still be
  // missing.
  if (!admin) {
    LogLine("checking the core's rights failed: " + ui::compactError(admin.error()), PrintLevel::warning);
  } else if (*admin) {
    co_return AuthorizeCode::none;
  }
  if (!s_.askAdminPassword) co_return AuthorizeCode::error;
  std::optional<std::string> password = co_await s_.askAdminPassword();
  if (!password || password->empty()) co_return AuthorizeCode::error;
  const std::string q = ShellSingleQuote(s_.corePath);
  auto run = s_.run;
  // One buffer on the heap carries the password to sudo's input: it moves into the worker's
  // function without leaving copies behind, and is wiped there once sudo has read it.
  std::optional<std::string> input(std::in_place);
  // Room for the password and its newline up front, so appending does not reallocate and leave an
  // old copy behind. The minimum of 32 keeps a short password, say 8 characters, out of a string's
  // usual inline storage, so a move passes the pointer and not the bytes.
  input->reserve(std::max<size_t>(password->size() + 1, 32));
  input->append(*password).push_back('\n');
  ui::SecureZero(*password);
  auto ran = co_await ui::OnWorker([run, q, input = std::move(input)]() mutable {
    // With -S sudo reads the password from standard input, which keeps it off the command line.
    // The chown comes before the chmod because changing the owner can clear the set-id bits. The
    // path is quoted because sh parses this text.
    auto r = run({"sudo", "-S", "sh", "-c", "chown root:root " + q + " && chmod +sx " + q}, input);
    ui::SecureZero(*input);
    return r;
  });
  co_return ran && ran->status == 0 ? AuthorizeCode::success : AuthorizeCode::error;
}

ui::Task<AuthorizeCode> System::registerService() {
  switch (co_await s_.readiness(true, std::nullopt)) {
    case HelperReadiness::manifestMissing:
      LogLine("Core manifest is missing or invalid; Helper service unavailable, falling back to direct Core",
              PrintLevel::warning);
      // Returns without trying an installation; pkexec is reached only from notReady.
      if (s_.showErrorNotice) s_.showErrorNotice(AppLocalizations::of().helperCorruptTip());
      co_return AuthorizeCode::error;
    case HelperReadiness::ready:
      LogLine("helper service is ready");
      co_return AuthorizeCode::none;
    case HelperReadiness::notReady:
      break;
  }
  LogLine("helper service is unavailable, requesting elevated installation", PrintLevel::warning);
  if (!co_await installService()) {
    LogLine("failed to launch elevated helper installation", PrintLevel::error);
    co_return AuthorizeCode::error;
  }
  // A zero exit from the installer does not yet mean the service answers, so success is reported
  // only after a readiness check passes.
  if (co_await WaitForHelperService()) {
    LogLine("helper service installation completed");
    co_return AuthorizeCode::success;
  }
  LogLine("helper service did not become ready after installation", PrintLevel::error);
  co_return AuthorizeCode::error;
}

ui::Task<bool> System::installService() {
  auto run = s_.run;
  const std::string helper = s_.helperPath;
  auto ran = co_await ui::OnWorker([run, helper] { return run({"pkexec", helper, "install"}, std::nullopt); });
  // Here the program could not be run at all; a nonzero status below means it ran and failed or
  // was refused.
  if (!ran) {
    LogLine("pkexec is unavailable: " + ui::compactError(ran.error()), PrintLevel::error);
    co_return false;
  }
  if (ran->status != 0) {
    LogLine("pkexec helper install exited with " + std::to_string(ran->status) + ": " + ui::Trim(ran->stderrText),
            PrintLevel::error);
    co_return false;
  }
  co_return true;
}

// Makes up to six checks within the limit. With the defaults and instant replies they fall at
// about 0, 1, 2, 3, 4 and 5 seconds; slow replies use up the same 6 seconds, so there may be
// fewer.
ui::Task<bool> System::WaitForHelperService() {
  const auto deadline = ui::Clock::now() + s_.helperWaitLimit;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    auto left = deadline - ui::Clock::now();
    if (left <= ui::Duration::zero()) co_return false;
    // The time left is passed as the timeout, and failures are not logged because they are
    // expected while the service starts.
    if (co_await s_.readiness(false, left) == HelperReadiness::ready) co_return true;
    left = deadline - ui::Clock::now();
    if (left <= ui::Duration::zero() || attempt == 6) co_return false;
    // The shorter of the two, so the pause is not set to run past the deadline: with 0.4 s left it
    // waits 0.4 s, not 1 s.
    co_await ui::Delay(std::min(s_.helperWaitStep, left));
  }
  co_return false;
}

void System::back() {
  if (s_.hideWindow) s_.hideWindow();
}

void System::exit() {
  if (s_.closeWindow) s_.closeWindow();
}

// Ends the process at once: no destructors, no atexit handlers, no flushing of stdio buffers.
void System::forceExit() { ::_exit(0); }

std::string AutoLaunch::EntryPath() const { return home_ + "/.config/autostart/" + name_ + ".desktop"; }

bool AutoLaunch::isEnable() const {
  std::error_code ec;
  // A lookup error counts as not enabled, because the error code is dropped.
  return fs::exists(EntryPath(), ec);
}

ui::Result<bool> AutoLaunch::enable() const {
  std::error_code ec;
  fs::create_directories(fs::path(EntryPath()).parent_path(), ec);
  if (ec) return ui::Fail(ui::Error::Io("cannot create the autostart folder: " + ec.message()));
  std::ofstream out(EntryPath(), std::ios::trunc);
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << name_ << "\n"
      << "Comment=" << name_ << " startup script\n"
      << "Exec=" << exe_ << "\n"
      << "StartupNotify=false\n"
      << "Terminal=false\n";
  // Flushed before the check so buffered write errors show up; a file that failed to open is
  // caught here too.
  if (!out.flush()) return ui::Fail(ui::Error::Io("cannot write " + EntryPath()));
  return true;
}

ui::Result<bool> AutoLaunch::disable() const {
  std::error_code ec;
  // Removing an entry that is not there sets no error, so disabling twice succeeds.
  fs::remove(EntryPath(), ec);
  if (ec) return ui::Fail(ui::Error::Io("cannot remove " + EntryPath() + ": " + ec.message()));
  return true;
}

void AutoLaunch::updateStatus(bool wanted) const {
  if (wanted == isEnable()) return;
  auto r = wanted ? enable() : disable();
  // Failures end in the log; the caller gets no result and can ask isEnable for the actual state.
  if (!r) LogLine("auto launch: " + ui::compactError(r.error()), PrintLevel::warning);
}

}  // namespace zelk::app
