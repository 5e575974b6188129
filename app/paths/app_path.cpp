/*
 * Decides where the application keeps its files and builds the path of each one. The data and
 * cache folders are resolved once, when AppPath is constructed, and an error there is stored and
 * handed out by each later call that needs the folder. Paths below the data folder go through
 * Under, which only joins names; ensureProviderDirs is the method that creates subfolders. Most
 * code is expected to share the one instance from appPath().
 */
#include "app/paths/app_path.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "app/common/file/xdg_dirs.h"
#include "app/common/utils/ids.h"
#include "app/platform/platform.h"
#include "app/profile/profile_paths.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;

std::string ExecutableName() { return fs::path(executablePath()).filename().string(); }

// The application's folders hold the subscription URLs, tokens and proxy passwords: they are
// the user's alone, also when an earlier version made them 0755.
ui::Result<void> EnsureDir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return ui::Fail(ui::Error::Io("cannot create " + dir.string() + ": " + ec.message(), ec.value()));
  }
  // lstat does not follow a symbolic link, so a linked folder fails S_ISDIR and its target keeps
  // its mode. Only a folder owned by the current user with some group or other bits set is
  // changed: 0755 & 07700 leaves 0700.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::chmod(dir.c_str(), st.st_mode & 07700);
  }
  return {};
}

}  // namespace

// The folder named by the application id wins if it exists. Otherwise an existing folder named
// after the executable is used where it is, with nothing moved. If there is neither, the id folder
// is created. An empty executableName skips the second step.
ui::Result<std::string> ResolveAppFolder(const char* variable, const char* fallback,
                                         const std::string& executableName) {
  const std::string byId = ui::XdgAppDir(variable, fallback);
  std::error_code ec;
  if (!fs::is_directory(byId, ec) && !executableName.empty()) {
    const std::string byName = ui::XdgAppDir(variable, fallback, executableName);
    if (fs::is_directory(byName, ec)) return byName;
  }
  if (auto r = EnsureDir(byId); !r) return ui::Fail(r.error());
  return byId;
}

AppPath::AppPath()
    : home_(ResolveAppFolder("XDG_DATA_HOME", ".local/share", ExecutableName())),
      temp_(fs::temp_directory_path().string()),
      cache_(ResolveAppFolder("XDG_CACHE_HOME", ".cache", ExecutableName())) {
  // GLib returns null when no download folder is configured; downloads_ then stays unset and
  // downloadDirPath falls back to the data folder.
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d) downloads_ = d;
}

// Takes the folders as given and neither checks nor creates them.
AppPath::AppPath(std::string home, std::string temp, std::string cache, std::optional<std::string> downloads)
    : home_(std::move(home)), temp_(std::move(temp)), cache_(std::move(cache)), downloads_(std::move(downloads)) {}

ui::Result<std::string> AppPath::Home() const { return home_; }

// The child must be relative: joining an absolute path with fs::path would discard the home
// folder.
ui::Result<std::string> AppPath::Under(const std::string& child) const {
  auto home = Home();
  if (!home) return home;
  return (fs::path(*home) / child).string();
}

ui::Result<std::string> AppPath::homeDirPath() const { return Home(); }
ui::Result<std::string> AppPath::configFilePath() const { return Under("config.yaml"); }
ui::Result<std::string> AppPath::databasePath() const { return Under("database.sqlite"); }
ui::Result<std::string> AppPath::sharedPreferencesPath() const { return Under("shared_preferences.json"); }
ui::Result<std::string> AppPath::profilesPath() const { return Under("profiles"); }
ui::Result<std::string> AppPath::getProvidersRootPath() const { return Under("profiles/providers"); }
ui::Result<std::string> AppPath::scriptsDirPath() const { return Under("scripts"); }
ui::Result<std::string> AppPath::cacheDirPath() const { return cache_; }

ui::Result<std::string> AppPath::getProfilePathForId(int64_t id) const {
  auto profiles = profilesPath();
  if (!profiles) return profiles;
  return profileDiskPath(*profiles, id);
}

ui::Result<std::string> AppPath::getScriptPath(int64_t id) const {
  return Under("scripts/" + std::to_string(id) + ".js");
}

ui::Result<std::string> AppPath::downloadDirPath() const {
  if (downloads_) return *downloads_;
  return Home();
}

// Asks for a new id on each call and creates no file, so a caller must keep the returned path to
// reach the same file again.
std::string AppPath::tempFilePath() const { return (fs::path(temp_) / ("temp" + ui::uniqueId())).string(); }

std::string AppPath::executableDirPath() const { return executableDir(); }
std::string AppPath::corePath() const { return executableDir() + "/ZelkCloudCore" + executableExtension(); }
std::string AppPath::helperPath() const { return executableDir() + "/NimbraHelperService"; }

std::string AppPath::logFileName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Ten characters for a date with a four-digit year, plus the terminating zero. The name follows
  // local time, so it changes at local midnight.
  char date[11];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return std::string("Zelk云_") + date + ".log";
}

// Creates missing parents as well, and stops at the first failure, so "rules" is not attempted
// when "proxies" cannot be made.
ui::Result<void> AppPath::ensureProviderDirs(int64_t profileId) const {
  auto root = getProvidersRootPath();
  if (!root) return ui::Fail(root.error());
  const fs::path dir = fs::path(*root) / profileDiskBasename(profileId);
  if (auto r = EnsureDir(dir / "proxies"); !r) return r;
  return EnsureDir(dir / "rules");
}

ui::Result<void> AppPath::migrateLegacySubscriptionProfileStorage() const {
  auto profiles = profilesPath();
  if (!profiles) return ui::Fail(profiles.error());
  return migrateLegacySubscriptionProfileFiles(*profiles);
}

const AppPath& appPath() {
  // Built on the first call and never deleted, so it stays usable while other static objects are
  // destroyed at exit. Later changes to the XDG variables have no effect on it.
  static const AppPath* instance = new AppPath();
  return *instance;
}

}  // namespace zelk::app
