/*
 * Builds the paths of profile documents and provider caches, moves files from older names to the
 * current ones, and lists files that no given id owns. The subscription profile is the special
 * case: its id maps to a fixed basename and a .dat ending, while another id is used as its own
 * decimal text. The moves skip a target that already exists, so they can be run again, and the
 * orphan scan only reports paths.
 */
#include "app/profile/profile_paths.h"

#include <filesystem>
#include <system_error>

#include "app/common/async/worker.h"
#include "app/common/crypto/crypto.h"

namespace zelk::app {
namespace fs = std::filesystem;

std::string profileDiskBasename(int64_t id) {
  return id == kSubscriptionProfileId ? kSubscriptionDiskBasename : std::to_string(id);
}

std::string profileDiskFileName(int64_t id) {
  return profileDiskBasename(id) + (id == kSubscriptionProfileId ? ".dat" : ".yaml");
}

std::string profileDiskPath(const std::string& profilesDir, int64_t id) {
  return profilesDir + "/" + profileDiskFileName(id);
}

std::string legacySubscriptionProfileDiskPath(const std::string& profilesDir) { return profilesDir + "/999999.yaml"; }

std::string subscriptionProvidersDirPath(const std::string& profilesDir) {
  return profilesDir + "/providers/" + kSubscriptionDiskBasename;
}

std::string legacySubscriptionProvidersDirPath(const std::string& profilesDir) {
  return profilesDir + "/providers/999999";
}

std::string getProvidersFilePathInner(const std::string& profilesDir, int64_t id, const std::string& directoryWord,
                                      const std::string& identity) {
  return profilesDir + "/providers/" + profileDiskBasename(id) + "/" + directoryWord + "/" + ui::Md5Hex(identity);
}

// Leaves both paths alone when the new one exists or the old one is not a regular file. Errors are
// dropped, so a failed move just leaves the cache under its old name.
void migrateLegacyProviderFile(const std::string& oldPath, const std::string& newPath) {
  std::error_code ec;
  if (oldPath == newPath || fs::exists(newPath, ec) || !fs::is_regular_file(oldPath, ec)) return;
  fs::create_directories(fs::path(newPath).parent_path(), ec);
  fs::rename(oldPath, newPath, ec);
}

ui::Result<void> migrateLegacySubscriptionProfileFiles(const std::string& profilesDir) {
  std::error_code ec;
  std::string doc = profileDiskPath(profilesDir, kSubscriptionProfileId);
  std::string legacyDoc = legacySubscriptionProfileDiskPath(profilesDir);
  // An existing document wins: the older one is then left where it is. A failure here returns
  // before the providers are tried, and a later call picks up whatever is still unmoved.
  if (!fs::exists(doc, ec) && fs::is_regular_file(legacyDoc, ec)) {
    fs::rename(legacyDoc, doc, ec);
    if (ec) return ui::Fail(ui::Error::Io("rename " + legacyDoc + ": " + ec.message(), ec.value()));
  }
  std::string dir = subscriptionProvidersDirPath(profilesDir);
  std::string legacyDir = legacySubscriptionProvidersDirPath(profilesDir);
  if (!fs::is_directory(dir, ec) && fs::is_directory(legacyDir, ec)) {
    fs::rename(legacyDir, dir, ec);
    if (ec) return ui::Fail(ui::Error::Io("rename " + legacyDir + ": " + ec.message(), ec.value()));
  }
  return {};
}

namespace {

void ScanDirectory(const std::string& dir, const std::vector<int64_t>& ids, bool includeDirectories,
                   bool skipProvidersFolder, std::vector<std::string>& orphans) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  bool hasSubscription = std::find(ids.begin(), ids.end(), kSubscriptionProfileId) != ids.end();
  // An iteration error ends the scan quietly, and the orphans found so far stay in the list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Links are not followed, so a symbolic link is neither file nor directory here and is not
    // reported.
    auto status = it->symlink_status(ec);
    if (ec) break;
    bool isDir = fs::is_directory(status);
    if (!fs::is_regular_file(status) && !(isDir && includeDirectories)) continue;
    std::string name = it->path().filename().string();
    if (isDir && skipProvidersFolder && name == "providers") continue;
    std::string stem = it->path().stem().string();
    if (hasSubscription && stem == kSubscriptionDiskBasename) continue;
    // The stem is matched as text: 123.yaml gives 123 and is owned by id 123. The subscription's
    // older name 999999.yaml also counts as owned while that id is listed.
    bool owned = std::any_of(ids.begin(), ids.end(), [&](int64_t id) { return std::to_string(id) == stem; });
    if (!owned) orphans.push_back(it->path().string());
  }
}

}  // namespace

std::vector<std::string> shakeOrphanFiles(const std::vector<int64_t>& profileIds, const std::string& profilesDir,
                                          const std::string& providersRoot, const std::vector<int64_t>& scriptIds,
                                          const std::string& scriptsDir) {
  std::vector<std::string> orphans;
  ScanDirectory(profilesDir, profileIds, false, true, orphans);
  // Under the providers root a whole directory is one entry, so an unowned 789 is reported once
  // and not file by file.
  ScanDirectory(providersRoot, profileIds, true, false, orphans);
  ScanDirectory(scriptsDir, scriptIds, false, false, orphans);
  return orphans;
}

ui::Future<std::vector<std::string>> shakingProfileTask(std::vector<int64_t> profileIds, std::vector<int64_t> scriptIds,
                                                        std::string dataDir) {
  return ui::OnWorker(
      [profileIds = std::move(profileIds), scriptIds = std::move(scriptIds), dataDir = std::move(dataDir)] {
        std::string profiles = dataDir + "/profiles";
        return shakeOrphanFiles(profileIds, profiles, profiles + "/providers", scriptIds, dataDir + "/scripts");
      });
}

}  // namespace zelk::app
