// The external web UI downloader.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/updater/archive.h"
#include "kernel/component/updater/fetch.h"
#include "kernel/component/updater/updater.h"

namespace zelk::updater {
namespace {

namespace fs = std::filesystem;

constexpr auto kUIDownloadTimeout = std::chrono::seconds(90);

// Shared by every instance: the temporary directory has a fixed name.
AsyncMutex& downloadLock() {
  // Allocated once and never deleted, so the lock stays valid for tasks that still run while
  // static objects are destroyed at exit.
  static AsyncMutex* mu = new AsyncMutex;
  return *mu;
}

// A failure to create the directory is only logged here; the move that follows in installUI
// reports its own error.
void prepareUIPath(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  log::Infoln("dir {} does not exist, creating", dir);
  fs::create_directories(dir, ec);
  if (ec) log::Warnln("create dir {} error: {}", dir, ec.message());
}

// Extracts into the temporary directory, then empties the UI directory and moves the tree
// in: a failed download or extraction leaves the UI directory as it was.
Result<void> installUI(const std::string& bytes, const std::string& uiPath) {
  const std::string tmp = api::Path().Resolve("downloadUI.tmp");
  std::error_code ec;
  // Clears leftovers of an earlier run that ended before its cleanup, so old files cannot mix with
  // the new tree.
  fs::remove_all(tmp, ec);
  // Removes the temporary directory on every return path. It refers to tmp, which is declared
  // earlier and so outlives it.
  struct RemoveTmp {
    const std::string& dir;
    ~RemoveTmp() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } removeTmp{tmp};
  log::Debugln("extractedFolder: {}", tmp);
  fs::create_directories(tmp, ec);
  if (auto r = extract(bytes, tmp); !r) {
    return Fail(Errorf("can't extract compressed file: {}", r.error()));
  }
  log::Debugln("cleanupFolder: {}", uiPath);
  // A cleanup error counts only if the directory exists; on a first install there is nothing to
  // empty.
  if (auto r = cleanup(uiPath); !r && fs::exists(uiPath, ec)) {
    return Fail(Errorf("cleanup exist file error: {}", r.error()));
  }
  prepareUIPath(uiPath);
  log::Debugln("moveFolder from {} to {}", tmp, uiPath);
  if (auto r = moveDir(tmp, uiPath); !r) return Fail(Errorf("move UI folder failed: {}", r.error()));
  return {};
}

std::mutex default_mu_;
std::shared_ptr<UIUpdater> default_;

}  // namespace

// A path or a name turns automatic download on; the URL alone does not. With only the name x the
// target is x below the resolved ui directory, with a path as well it is x below that path, and
// with neither it is ui itself.
std::shared_ptr<UIUpdater> NewUiUpdater(const std::string& externalUIPath, const std::string& externalUIURL,
                                        const std::string& externalUIName) {
  auto u = std::make_shared<UIUpdater>();
  auto& path = api::Path();
  u->external_ui_path_ = path.Resolve("ui");
  if (!externalUIPath.empty()) {
    u->auto_download_ui_ = true;
    u->external_ui_path_ = path.Resolve(externalUIPath);
  }
  if (!externalUIName.empty()) {
    u->auto_download_ui_ = true;
    u->external_ui_path_ = api::paths::Join({u->external_ui_path_, externalUIName});
  }
  u->external_uiurl_ = externalUIURL;
  return u;
}

std::shared_ptr<UIUpdater> DefaultUiUpdater() {
  std::lock_guard lock(default_mu_);
  if (!default_) default_ = NewUiUpdater("", "", "");
  return default_;
}

// Holders of the previous instance keep it alive through their own shared pointer.
void SetDefaultUiUpdater(std::shared_ptr<UIUpdater> updater) {
  std::lock_guard lock(default_mu_);
  default_ = std::move(updater);
}

// Does not take downloadLock itself, so the caller has to hold it.
netio::Task<Result<void>> UIUpdater::downloadUI() {
  auto bytes = co_await downloadForBytes(external_uiurl_, kUIDownloadTimeout);
  if (!bytes) co_return Fail(Errorf("can't download file: {}", bytes.error()));
  std::string data = std::move(*bytes);
  std::string uiPath = external_ui_path_;
  // The blocking file work leaves the coroutine's thread. The captured references stay valid
  // because the coroutine keeps both strings until the awaited call returns.
  co_return co_await RunBlocking([&data, &uiPath] { return installUI(data, uiPath); });
}

netio::Task<Result<void>> UIUpdater::DownloadUI() {
  auto guard = co_await ScopedLock(downloadLock());
  co_return co_await downloadUI();
}

netio::Task<void> UIUpdater::AutoDownloadUI() {
  auto guard = co_await ScopedLock(downloadLock());
  // Checked with the lock held, so a download already in progress finishes first and its files are
  // seen below.
  if (!auto_download_ui_) co_return;
  std::error_code ec;
  fs::directory_iterator it(external_ui_path_, ec);
  // Only a readable directory with at least one entry counts as installed; a missing or empty one
  // leads to a download.
  if (!ec && it != fs::directory_iterator()) {
    log::Infoln("UI already exists, skip downloading");
    co_return;
  }
  log::Infoln("External UI downloading ...");
  if (auto r = co_await downloadUI(); !r) log::Errorln("Error downloading UI: {}", r.error().Message());
}

}  // namespace zelk::updater
