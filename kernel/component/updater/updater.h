// The kernel's updaters: the four geo databases (on demand and periodically), the external
// web UI archive, and the kernel executable itself. Every download goes through the kernel's
// request function; a file is replaced only by data that arrived whole and passed its check,
// and always by a rename, so a reader never sees a half-written file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/semaphore.h"

namespace zelk::updater {

using WallTime = std::chrono::system_clock::time_point;

// ---- Geo databases ----

// Settings of the periodic update, written by the apply sequence and the live update.
void SetGeoAutoUpdate(bool on);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int64_t hours);
int64_t GeoUpdateInterval();

// Called by every single update with (type, true, false, none) first and with
// (type, false, skipped, error) on every way out. Called from several tasks at once.
using GeoUpdateHookFn =
    std::function<void(const std::string& type, bool updating, bool skipped, const std::optional<Error>& error)>;
void SetGeoUpdateHook(GeoUpdateHookFn hook);

// One database each; the type names are "MMDB", "ASN", "GEOIP", "GEOSITE". The download is
// bounded by 90 s; the file is replaced only after the data passed the database's check.
netio::Task<Result<void>> UpdateMMDB();
netio::Task<Result<void>> UpdateASN();
netio::Task<Result<void>> UpdateGeoIp();
netio::Task<Result<void>> UpdateGeoSite();

// The single update of a type name, or an empty function for an unknown name.
std::function<netio::Task<Result<void>>()> GeoUpdaterByType(const std::string& type);

// Every database in use, in parallel; "GEO database is updating, skip" while another run is
// under way.
netio::Task<Result<void>> UpdateGeoDatabases();

// Starts, restarts or keeps the periodic task by the current interval; StopGeoUpdater ends
// it. Both return at once; the task runs on the updater's own thread.
void RegisterGeoUpdaterWithCancel();
void StopGeoUpdater();

// The newest modification time of the four database files that exist.
Result<WallTime> getUpdateTime();
bool geoUpdateOverdue(WallTime last, int64_t hours, WallTime now);

// ---- External web UI ----

class UIUpdater {
 public:
  // Fills an empty UI directory; only logs.
  netio::Task<void> AutoDownloadUI();
  // Downloads whatever the auto-download flag says.
  netio::Task<Result<void>> DownloadUI();

  const std::string& ExternalUIURL() const { return external_uiurl_; }
  const std::string& ExternalUIPath() const { return external_ui_path_; }
  bool AutoDownload() const { return auto_download_ui_; }

 private:
  friend std::shared_ptr<UIUpdater> NewUiUpdater(const std::string&, const std::string&, const std::string&);
  netio::Task<Result<void>> downloadUI();

  std::string external_uiurl_;
  std::string external_ui_path_;
  bool auto_download_ui_ = false;
};

// From the controller settings external-ui, external-ui-url and external-ui-name.
std::shared_ptr<UIUpdater> NewUiUpdater(const std::string& externalUIPath, const std::string& externalUIURL,
                                        const std::string& externalUIName);

// The process's instance, replaced by every apply; a default one ("ui" in the home
// directory, no URL) until the first.
std::shared_ptr<UIUpdater> DefaultUiUpdater();
void SetDefaultUiUpdater(std::shared_ptr<UIUpdater> updater);

// ---- Kernel executable ----

// Where the published builds are: each directory holds "version.txt", the packages
// "pardus-linux-amd64-<level>-<version>.gz" and beside each its SHA-256 digest
// ("<package>.sha256", hex digits first, as sha256sum writes it). Directories end in "/".
struct ReleaseChannels {
  std::string Alpha;
  std::string Release;
};
void SetReleaseChannels(ReleaseChannels channels);
ReleaseChannels GetReleaseChannels();

class CoreUpdater {
 public:
  // Replaces the executable at currentExePath by the channel's latest build ("alpha",
  // "release", or by the kernel's own version). The old executable is kept in
  // "prime-backup" beside it; "prime-update" is the work area and never survives.
  netio::Task<Result<void>> Update(std::string currentExePath, std::string channel, bool force);

 private:
  AsyncMutex mu_;
};

// The process's instance.
CoreUpdater& DefaultCoreUpdater();

}  // namespace zelk::updater
