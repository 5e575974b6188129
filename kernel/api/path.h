// The kernel's home directory: every file the kernel keeps (configuration, cache file,
// provider caches, rule sets, geo databases, the external UI) lives in it. The one `path`
// record of the process resolves configured file names against it, decides which paths the
// configuration may name (the safe-path policy) and finds the geo databases in it under
// several spellings.
//
// The safe-path check is lexical: paths are cleaned and compared by their elements, symbolic
// links are not followed. Resolve therefore returns cleaned paths, so that the path a caller
// opens is the path that was checked.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::api {

// The error of a refused path.
struct ErrNotSafePath {
  // The resolved path.
  std::string Path;
  // The home directory followed by the further safe directories.
  std::vector<std::string> SafePaths;

  // "path is not subpath of home directory or SAFE_PATHS: <path> \n allowed paths: [a b]"
  std::string Message() const;
  zelk::Error ToError() const;
};

class path {
 public:
  // Looks up an environment variable; nullopt when it is not defined.
  using Env = std::function<std::optional<std::string>(const char* name)>;

  path(std::string homeDir, bool allowUnsafePath, std::vector<std::string> safePaths);
  path(const path&) = delete;
  path& operator=(const path&) = delete;

  // The start-up values: $HOME/.config/pardus, or $XDG_CONFIG_HOME/pardus when the first does
  // not exist and XDG_CONFIG_HOME is defined; SKIP_SAFE_PATH_CHECK as a boolean; SAFE_PATHS
  // split at ":".
  static std::unique_ptr<path> FromEnvironment(const Env& env);

  // Replaces the home directory, unchanged (not cleaned).
  void SetHomeDir(std::string homeDir);
  std::string HomeDir() const;
  // The configuration file name, "config.yaml" (not joined with the home directory).
  std::string Config() const;
  // An absolute path cleaned; any other path (the empty one too) joined to the home directory
  // and cleaned.
  std::string Resolve(std::string_view p) const;
  // The home directory first, then the further safe directories.
  std::vector<std::string> SafePaths() const;
  // True when the resolved path lies inside the home directory or a safe directory (a
  // directory counts as inside itself), or when the check is switched off. A path holding a
  // NUL byte is never safe.
  bool IsSafePath(std::string_view p) const;
  zelk::Error ErrNotSafePath(std::string_view p) const;
  // homeDir/prefix/<MD5 of name in 32 lower-case hex digits>.
  std::string GetPathByHash(std::string_view prefix, std::string_view name) const;
  std::string GetAssetLocation(std::string_view file) const;
  // The DNS cache file, homeDir/cache.db.
  std::string Cache() const;

  // Geo database lookups: the first file of the home directory (in name order) whose name
  // equals an accepted name ignoring case wins and its spelling is remembered; otherwise the
  // default name. The empty text when the directory cannot be listed.
  std::string MMDB();
  std::string ASN();
  std::string GeoIP();
  std::string GeoSite();
  std::string BundleMRS();

  // The remembered file names, which the geo data loaders read. The geo-IP name is shared by
  // the country database and the geo-IP data file.
  std::string GeoipName() const;
  std::string GeositeName() const;
  std::string ASNName() const;
  std::string BundleMRSName() const;

 private:
  std::string Find(std::initializer_list<std::string_view> accepted, std::string path::*remember,
                   std::string_view fallback);

  mutable std::shared_mutex mu_;
  std::string home_dir_;
  std::string config_file_ = "config.yaml";
  bool allow_unsafe_path_ = false;
  std::vector<std::string> safe_paths_;
  std::string geoip_name_ = "GeoIP.dat";
  std::string geosite_name_ = "GeoSite.dat";
  std::string asn_name_ = "ASN.mmdb";
  std::string bundle_mrs_name_ = "BundleMRS.7z";
};

// The process's one record, made from the environment on first use.
path& Path();

// Lexical path helpers (slash-separated, as on Linux).
namespace paths {
// Shortest equivalent path: repeated separators, "." elements and ".." with their parents
// removed; "" gives ".".
std::string Clean(std::string_view p);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
// The relative path from base to target, both cleaned first; fails when one is absolute and
// the other is not, or when base climbs above target's reach ("..").
std::optional<std::string> Rel(std::string_view base, std::string_view target);
// Not empty, not absolute, and after cleaning neither ".." nor starting with "../".
bool IsLocal(std::string_view p);
}  // namespace paths

// strconv-style booleans: "1", "t", "T", "TRUE", "true", "True" are true; others false.
bool ParseBoolText(std::string_view s);
// SAFE_PATHS: split at ":", each entry trimmed of white space, empty entries dropped.
std::vector<std::string> ParseSafePaths(std::string_view s);

}  // namespace zelk::api
