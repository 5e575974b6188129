/*
 * Cleans and compares paths as text, then builds the home directory record on top of that. A
 * safety check resolves the path first, expresses it relative to each allowed directory through
 * Rel, and accepts it once IsLocal finds that the result does not climb out. Database lookups list
 * the home directory and remember the spelling they found. One shared mutex guards the record's
 * mutable strings: readers return copies, while SetHomeDir and Find take it exclusively.
 */
#include "kernel/api/path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel/common/utils/hash.h"
#include "kernel/common/utils/text.h"

namespace zelk::api {
namespace {

// Splits at "/" and drops empty pieces, so "/a//b/" gives "a" and "b"; whether the path was rooted
// is lost and callers must note it themselves. The views point into p, which has to outlive them.
std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Folds A to Z only, independent of the locale. The size test comes first because std::equal gets
// no end for b.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

using utils::TrimSpace;

// Copies the value, as later changes to the environment may invalidate the pointer. A variable
// defined as empty stays distinct from an undefined one.
std::optional<std::string> RealEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

namespace paths {

// Uses the output list as a stack: a name is pushed and ".." pops it. For "a/../../b", "a" is
// pushed and popped, the second ".." finds nothing to pop and is kept, and the result is "../b".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  for (auto e : Elements(p)) {
    if (e == ".") continue;
    if (e == "..") {
      // A kept ".." must not be popped by the next one, or "../.." would shrink to ".".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);  // a relative path may climb; a rooted one stops at "/"
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  s += fmt::format("{}", fmt::join(out, "/"));
  if (s.empty()) return ".";
  return s;
}

// An absolute later element does not restart the path: "/h" and "/x" give "/h/x".
std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return {};
  return Clean(joined);
}

// Drops the shared leading elements, climbs once for each base element left, then descends into
// the target. From "/a/b" to "/c/d" nothing is shared, so the result is "../../c/d".
std::optional<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  std::string base = Clean(basePath);
  std::string target = Clean(targetPath);
  if (base == target) return ".";
  // Left as ".", the base would count as one element and add a false "..".
  if (base == ".") base.clear();
  bool baseRooted = !base.empty() && base.front() == '/';
  bool targetRooted = !target.empty() && target.front() == '/';
  if (baseRooted != targetRooted) return std::nullopt;

  auto b = Elements(base);
  auto t = Elements(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  // A cleaned path has its ".." elements only at the front: climbing out of one cannot be
  // expressed relative to it.
  if (common < b.size() && b[common] == "..") return std::nullopt;

  std::vector<std::string_view> rel(b.size() - common, "..");
  rel.insert(rel.end(), t.begin() + static_cast<std::ptrdiff_t>(common), t.end());
  if (rel.empty()) return ".";
  return fmt::format("{}", fmt::join(rel, "/"));
}

// The slash in "../" matters: names such as "..x" or "..." are ordinary entries and stay local.
bool IsLocal(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  std::string cleaned = Clean(p);
  return cleaned != ".." && !cleaned.starts_with("../");
}

}  // namespace paths

bool ParseBoolText(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::vector<std::string> ParseSafePaths(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes s.size() so that a text ending in ":" gets a last, empty round; j + 1 then
  // passes the end and stops the loop.
  while (i <= s.size()) {
    size_t j = s.find(':', i);
    if (j == std::string_view::npos) j = s.size();
    auto entry = TrimSpace(s.substr(i, j - i));
    if (!entry.empty()) out.emplace_back(entry);
    i = j + 1;
  }
  return out;
}

std::string ErrNotSafePath::Message() const {
  return fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]", Path,
                     fmt::join(SafePaths, " "));
}

zelk::Error ErrNotSafePath::ToError() const { return zelk::Error(Message(), ErrorKind::kInvalidArgument); }

// Stores all values as given. Cleaning happens when they are joined or compared.
path::path(std::string homeDir, bool allowUnsafePath, std::vector<std::string> safePaths)
    : home_dir_(std::move(homeDir)), allow_unsafe_path_(allowUnsafePath), safe_paths_(std::move(safePaths)) {}

// An empty HOME is treated like an undefined one. If the working directory cannot be read either,
// the home directory becomes the relative ".config/pardus".
std::unique_ptr<path> path::FromEnvironment(const Env& env) {
  std::string user;
  if (auto home = env("HOME"); home && !home->empty()) {
    user = *home;
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) user = cwd.string();
  }
  std::string homeDir = paths::Join({user, ".config", "pardus"});
  struct stat st {};
  // Any stat failure counts, not just a missing entry, and whatever exists under that name is
  // accepted, even a plain file.
  if (::stat(homeDir.c_str(), &st) != 0) {
    if (auto xdg = env("XDG_CONFIG_HOME")) homeDir = paths::Join({*xdg, "pardus"});
  }
  bool allowUnsafe = ParseBoolText(env("SKIP_SAFE_PATH_CHECK").value_or(""));
  auto safePaths = ParseSafePaths(env("SAFE_PATHS").value_or(""));
  return std::make_unique<path>(std::move(homeDir), allowUnsafe, std::move(safePaths));
}

void path::SetHomeDir(std::string homeDir) {
  std::unique_lock lock(mu_);
  home_dir_ = std::move(homeDir);
}

std::string path::HomeDir() const {
  std::shared_lock lock(mu_);
  return home_dir_;
}

std::string path::Config() const {
  std::shared_lock lock(mu_);
  return config_file_;
}

// A relative path may climb out of the home directory: "../x" under "/h" gives "/x". Judging the
// result is left to IsSafePath.
std::string path::Resolve(std::string_view p) const {
  if (!p.empty() && p.front() == '/') return paths::Clean(p);
  std::shared_lock lock(mu_);
  return paths::Join({home_dir_, p});
}

std::vector<std::string> path::SafePaths() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(safe_paths_.size() + 1);
  out.push_back(home_dir_);
  out.insert(out.end(), safe_paths_.begin(), safe_paths_.end());
  return out;
}

bool path::IsSafePath(std::string_view p) const {
  {
    // The lock ends with this block because Resolve and SafePaths lock mu_ themselves, and a
    // thread must not lock a std::shared_mutex it already holds.
    std::shared_lock lock(mu_);
    if (allow_unsafe_path_) return true;
  }
  // The system would end the path at the NUL, which the lexical check cannot see.
  if (p.find('\0') != std::string_view::npos) return false;
  std::string resolved = Resolve(p);
  for (const auto& dir : SafePaths()) {
    // Such an entry would be compared by its full text, while the system would stop reading it at
    // the NUL.
    if (dir.find('\0') != std::string::npos) continue;
    // Against "/h", "/h/sub/f" becomes "sub/f" and passes, but "/hx" becomes "../hx" and fails,
    // which a plain prefix test would let through.
    auto rel = paths::Rel(dir, resolved);
    if (rel && paths::IsLocal(*rel)) return true;
  }
  return false;
}

zelk::Error path::ErrNotSafePath(std::string_view p) const {
  // The api:: qualifier is needed, since inside the class the name means this method.
  return api::ErrNotSafePath{std::string(p), SafePaths()}.ToError();
}

// Hashing turns any name, even a URL full of slashes, into a single file name. It is done before
// locking, as it needs no shared state.
std::string path::GetPathByHash(std::string_view prefix, std::string_view name) const {
  std::string digest = utils::MakeHash(name).String();
  std::shared_lock lock(mu_);
  return paths::Join({home_dir_, prefix, digest});
}

// Unlike Resolve, this puts an absolute name below the home directory too: "/x" becomes "/h/x".
std::string path::GetAssetLocation(std::string_view file) const {
  std::shared_lock lock(mu_);
  return paths::Join({home_dir_, file});
}

std::string path::Cache() const {
  std::shared_lock lock(mu_);
  return paths::Join({home_dir_, "cache.db"});
}

// The order of the files decides, not the order of the accepted names. A fallback is returned
// without being remembered.
std::string path::Find(std::initializer_list<std::string_view> accepted, std::string path::*remember,
                       std::string_view fallback) {
  // Working on a copy lets the directory be read without the lock, and keeps listing and result on
  // the same home directory.
  std::string home = HomeDir();
  std::error_code ec;
  std::filesystem::directory_iterator it(home, ec);
  if (ec) return {};
  std::vector<std::string> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::error_code sec;
    auto st = it->symlink_status(sec);  // a link to a directory is not a directory here
    if (!sec && std::filesystem::is_directory(st)) continue;
    files.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // this test tells the two apart.
  if (ec) return {};
  // Directory order is unspecified; sorting makes the choice repeatable when several names match.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    for (auto name : accepted) {
      if (EqualFoldASCII(f, name)) {
        std::unique_lock lock(mu_);
        this->*remember = f;
        return paths::Join({home, f});
      }
    }
  }
  return paths::Join({home, fallback});
}

std::string path::MMDB() {
  return Find({"Country.mmdb", "geoip.db", "geoip.primedb"}, &path::geoip_name_, "geoip.primedb");
}

// The string from ASNName() lives until Find returns, so the view of it stays valid.
std::string path::ASN() { return Find({"ASN.mmdb"}, &path::asn_name_, ASNName()); }

std::string path::GeoIP() { return Find({"GeoIP.dat"}, &path::geoip_name_, "GeoIP.dat"); }

std::string path::GeoSite() { return Find({"GeoSite.dat"}, &path::geosite_name_, "GeoSite.dat"); }

std::string path::BundleMRS() { return Find({"BundleMRS.7z"}, &path::bundle_mrs_name_, BundleMRSName()); }

// Returns a copy, since Find may assign the field once the lock is released.
std::string path::GeoipName() const {
  std::shared_lock lock(mu_);
  return geoip_name_;
}

std::string path::GeositeName() const {
  std::shared_lock lock(mu_);
  return geosite_name_;
}

std::string path::ASNName() const {
  std::shared_lock lock(mu_);
  return asn_name_;
}

std::string path::BundleMRSName() const {
  std::shared_lock lock(mu_);
  return bundle_mrs_name_;
}

path& Path() {
  // Never destroyed: tasks may still read it while the process exits.
  static path* p = path::FromEnvironment(RealEnv).release();
  return *p;
}

}  // namespace zelk::api
