// Where the application keeps its files: the data folder ("home") with the configuration, the
// database, profiles, provider caches, scripts and preferences; the core and helper beside the
// running program; the download, temporary and cache folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/common/error/error.h"

namespace zelk::app {

class AppPath {
 public:
  // The platform's folders; home and cache are created when missing.
  AppPath();
  // Fixed folders (tests): none means the platform's.
  AppPath(std::string home, std::string temp, std::string cache, std::optional<std::string> downloads);

  ui::Result<std::string> homeDirPath() const;
  ui::Result<std::string> configFilePath() const;
  ui::Result<std::string> databasePath() const;
  ui::Result<std::string> sharedPreferencesPath() const;
  ui::Result<std::string> profilesPath() const;
  ui::Result<std::string> getProvidersRootPath() const;
  ui::Result<std::string> getProfilePathForId(int64_t id) const;
  ui::Result<std::string> scriptsDirPath() const;
  ui::Result<std::string> getScriptPath(int64_t id) const;
  ui::Result<std::string> cacheDirPath() const;
  // The user's download folder, else home.
  ui::Result<std::string> downloadDirPath() const;
  // A fresh name in the temporary folder.
  std::string tempFilePath() const;

  std::string executableDirPath() const;
  static std::string executableExtension() { return ""; }
  std::string corePath() const;
  std::string helperPath() const;
  // "Zelk云_2024-05-01.log" for the local date.
  static std::string logFileName();

  // profiles/providers/<id or the subscription's name>/{proxies,rules}, created when missing.
  ui::Result<void> ensureProviderDirs(int64_t profileId) const;
  // Moves the subscription profile's file and providers from their former names.
  ui::Result<void> migrateLegacySubscriptionProfileStorage() const;

 private:
  ui::Result<std::string> Home() const;
  ui::Result<std::string> Under(const std::string& child) const;

  ui::Result<std::string> home_;
  std::string temp_;
  ui::Result<std::string> cache_;
  std::optional<std::string> downloads_;
};

// The process's paths, created on first use.
const AppPath& appPath();

// $XDG_<kind>/<id>; when that folder is missing but one named after the executable exists,
// that one; else the id's folder, created.
ui::Result<std::string> ResolveAppFolder(const char* variable, const char* fallback, const std::string& executableName);

}  // namespace zelk::app
