// Where a profile's document and its provider caches live under the profiles directory, how
// older layouts move into it, and which files no stored profile or script owns any more.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/error/error.h"

namespace zelk::app {

// The one profile the panel pages create from the user's subscription.
inline constexpr int64_t kSubscriptionProfileId = 999999;
inline constexpr const char* kSubscriptionDiskBasename = "cf7a2b91e3d4086f";

std::string profileDiskBasename(int64_t id);
std::string profileDiskFileName(int64_t id);
std::string profileDiskPath(const std::string& profilesDir, int64_t id);
std::string legacySubscriptionProfileDiskPath(const std::string& profilesDir);
std::string subscriptionProvidersDirPath(const std::string& profilesDir);
std::string legacySubscriptionProvidersDirPath(const std::string& profilesDir);

// profilesDir/providers/<basename>/<directory word>/<MD5 of the identity>.
std::string getProvidersFilePathInner(const std::string& profilesDir, int64_t id, const std::string& directoryWord,
                                      const std::string& identity);

// Moves one provider cache to its new name when nothing is there yet; errors are ignored.
void migrateLegacyProviderFile(const std::string& oldPath, const std::string& newPath);

// Moves the subscription profile's document and providers from their older names; a failed
// rename fails.
ui::Result<void> migrateLegacySubscriptionProfileFiles(const std::string& profilesDir);

// Files (and, under the providers root, directories) that no id owns.
std::vector<std::string> shakeOrphanFiles(const std::vector<int64_t>& profileIds, const std::string& profilesDir,
                                          const std::string& providersRoot, const std::vector<int64_t>& scriptIds,
                                          const std::string& scriptsDir);
// The same on a worker; deletes nothing.
ui::Future<std::vector<std::string>> shakingProfileTask(std::vector<int64_t> profileIds, std::vector<int64_t> scriptIds,
                                                        std::string dataDir);

}  // namespace zelk::app
