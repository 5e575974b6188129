/*
 * Tests path resolution, the safe-path policy, start-up from the environment and the geo file
 * lookups. Most policy cases use made-up directories such as "/h", since those checks compare text
 * and never open the path. Start-up and lookup tests need real directories, which TempDir
 * supplies, and FakeEnv replaces the process environment. Some tests change the directory as they
 * go, so the order of their steps matters.
 */
#include "kernel/api/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace zelk::api {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "constant-path-XXXXXX").string();
    // mkdtemp fills in the X's inside tmpl and returns a pointer to that buffer; the assignment
    // copies the text before tmpl goes away.
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }
  // The temporary stream closes at the end of the statement, so the file is complete when this
  // returns.
  void Touch(const std::string& name) const { std::ofstream(dir_ + "/" + name) << "x"; }

 private:
  std::string dir_;
};

// The lambda owns the map, so the Env can outlive the call. A variable mapped to "" is reported as
// defined, which the home directory choice depends on.
path::Env FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PathTest, Resolve) {
  path p("/h", false, {});
  EXPECT_EQ(p.Resolve("a/../b.yaml"), "/h/b.yaml");
  EXPECT_EQ(p.Resolve("/etc/x"), "/etc/x");
  EXPECT_EQ(p.Resolve(""), "/h");
  EXPECT_EQ(p.Resolve("../x"), "/x");
  // Absolute paths come back cleaned: what the caller opens is what was checked.
  EXPECT_EQ(p.Resolve("/h/./a//b/"), "/h/a/b");
  EXPECT_EQ(p.Config(), "config.yaml");
  EXPECT_EQ(p.Cache(), "/h/cache.db");
  EXPECT_EQ(p.GetAssetLocation("GeoIP.dat"), "/h/GeoIP.dat");

  // The untidy spelling shows that cleaning happens at use and not in the setter.
  p.SetHomeDir("/other/./home");
  EXPECT_EQ(p.HomeDir(), "/other/./home") << "stored unchanged";
  EXPECT_EQ(p.Resolve("f"), "/other/home/f");
}

TEST(PathTest, IsSafePath) {
  // The extra entries cover a plain directory, one with a trailing slash that must still match
  // "/srv", and a relative one.
  path p("/h", false, {"/data", "/srv/", "rel"});
  struct Case {
    // A std::string with an explicit length, because two inputs contain a NUL that would cut a C
    // string short.
    std::string in;
    bool safe;
  };
  // The first NUL case cleans to "/h/x", since its two ".." remove "etc" and the element holding
  // the NUL. Compared as text it would pass, although the system would open "/etc/passwd". Its
  // length of 22 is 11 bytes, the NUL and 10 more.
  const Case cases[] = {
      {"/h", true},
      {"/h/", true},
      {"/h/../etc/passwd", false},
      {"/h/sub/../f", true},
      {"sub/f", true},
      {"", true},
      {"../etc", false},
      {"sub/../../etc", false},
      {"/hx", false},  // a shared prefix is not a parent directory
      {"/h/...", true},
      {"/h/..x", true},
      {"/data/x", true},
      {"/srv", true},
      {"/srv/../data2", false},
      {"/rel", false},  // a relative safe entry never matches an absolute path
      {"/", false},
      {"/etc/passwd", false},
      {std::string("/etc/passwd\0/../../h/x", 22), false},
      {std::string("/h/x\0", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.IsSafePath(c.in), c.safe) << c.in;

  path open("/h", true, {});
  EXPECT_TRUE(open.IsSafePath("/etc/passwd"));
}

TEST(PathTest, ErrNotSafePathText) {
  path p("/h", false, {"/data"});
  EXPECT_EQ(p.SafePaths(), (std::vector<std::string>{"/h", "/data"}));
  EXPECT_EQ(p.ErrNotSafePath("/etc/x").Message(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/x \n allowed paths: [/h /data]");
}

// The first check pins the well-known MD5 of "abc"; the others test that equal names give equal
// paths and that a URL becomes 32 hex digits.
TEST(PathTest, GetPathByHash) {
  path p("/h", false, {});
  EXPECT_EQ(p.GetPathByHash("rules", "abc"), "/h/rules/900150983cd24fb0d6963f7d28e17f72");
  auto a = p.GetPathByHash("proxies", "https://example.org/sub");
  EXPECT_EQ(a, p.GetPathByHash("proxies", "https://example.org/sub"));
  ASSERT_EQ(a.size(), std::string("/h/proxies/").size() + 32);
  EXPECT_TRUE(a.starts_with("/h/proxies/"));
  // The search starts at 11, the length of "/h/proxies/".
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 11), std::string::npos);
}

TEST(PathTest, EnvironmentSettings) {
  // The text splits into " /data ", " " and "/srv "; the middle piece is blank after trimming and
  // drops out.
  EXPECT_EQ(ParseSafePaths(" /data : :/srv "), (std::vector<std::string>{"/data", "/srv"}));
  EXPECT_TRUE(ParseSafePaths("").empty());
  EXPECT_EQ(ParseSafePaths("a/../b"), (std::vector<std::string>{"a/../b"})) << "stored unchanged";

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolText(t)) << t;
  // " true" fails because flags, unlike safe-path entries, are not trimmed.
  for (const char* f : {"yes", "0", "", "tRUE", "on", " true"}) EXPECT_FALSE(ParseBoolText(f)) << f;

  // The fresh directory has no .config/pardus, but with XDG_CONFIG_HOME undefined the first choice
  // stands.
  TempDir home;
  auto p = path::FromEnvironment(
      FakeEnv({{"HOME", home.path()}, {"SKIP_SAFE_PATH_CHECK", "yes"}, {"SAFE_PATHS", " /data : :/srv "}}));
  EXPECT_EQ(p->HomeDir(), home.path() + "/.config/pardus");
  EXPECT_EQ(p->SafePaths(), (std::vector<std::string>{home.path() + "/.config/pardus", "/data", "/srv"}));
  EXPECT_FALSE(p->IsSafePath("/etc/passwd")) << "yes does not switch the check off";

  EXPECT_TRUE(path::FromEnvironment(FakeEnv({{"HOME", home.path()}, {"SKIP_SAFE_PATH_CHECK", "1"}}))
                  ->IsSafePath("/etc/passwd"));
}

TEST(PathTest, HomeDirectoryChoice) {
  TempDir home;
  // No ~/.config/pardus: XDG_CONFIG_HOME wins when defined, even empty.
  EXPECT_EQ(path::FromEnvironment(FakeEnv({{"HOME", home.path()}, {"XDG_CONFIG_HOME", "/xdg"}}))->HomeDir(),
            "/xdg/pardus");
  // The empty element is skipped when joining, which leaves a relative home directory.
  EXPECT_EQ(path::FromEnvironment(FakeEnv({{"HOME", home.path()}, {"XDG_CONFIG_HOME", ""}}))->HomeDir(), "pardus");
  EXPECT_EQ(path::FromEnvironment(FakeEnv({{"HOME", home.path()}}))->HomeDir(), home.path() + "/.config/pardus");

  // Has to come after the checks above, which rely on this directory being absent.
  fs::create_directories(home.path() + "/.config/pardus");
  EXPECT_EQ(path::FromEnvironment(FakeEnv({{"HOME", home.path()}, {"XDG_CONFIG_HOME", "/xdg"}}))->HomeDir(),
            home.path() + "/.config/pardus");

  // Without HOME the working directory stands in.
  EXPECT_EQ(path::FromEnvironment(FakeEnv({}))->HomeDir(),
            paths::Join({fs::current_path().string(), ".config", "pardus"}));
}

TEST(PathTest, GeoFileLookups) {
  TempDir home;
  // One record serves all steps up to the missing directory, so names remembered by one lookup
  // carry over to the next.
  path p(home.path(), false, {});
  // Nothing there: the defaults.
  EXPECT_EQ(p.MMDB(), home.path() + "/geoip.primedb");
  EXPECT_EQ(p.GeoIP(), home.path() + "/GeoIP.dat");
  EXPECT_EQ(p.BundleMRS(), home.path() + "/BundleMRS.7z");

  home.Touch("GEOSITE.DAT");
  EXPECT_EQ(p.GeoSite(), home.path() + "/GEOSITE.DAT");
  EXPECT_EQ(p.GeositeName(), "GEOSITE.DAT");

  home.Touch("asn.MMDB");
  EXPECT_EQ(p.ASN(), home.path() + "/asn.MMDB");
  // With the file gone, Find falls back to ASNName(), which still holds the spelling found before.
  fs::remove(home.path() + "/asn.MMDB");
  EXPECT_EQ(p.ASN(), home.path() + "/asn.MMDB") << "the found spelling stays the default";

  // Created first on purpose: neither creation order nor lower case helps it, as "C" sorts before
  // "g".
  home.Touch("geoip.db");
  home.Touch("Country.mmdb");
  EXPECT_EQ(p.MMDB(), home.path() + "/Country.mmdb") << "capitals sort first";
  EXPECT_EQ(p.GeoipName(), "Country.mmdb");

  fs::create_directory(home.path() + "/GeoIP.dat");  // a directory is never the file
  EXPECT_EQ(p.GeoIP(), home.path() + "/GeoIP.dat");
  // This is the telling check: the returned path equals the fallback either way, but a match on
  // the directory would have changed the remembered name.
  EXPECT_EQ(p.GeoipName(), "Country.mmdb");

  // A directory that cannot be listed gives an empty text, not the fallback path.
  path missing(home.path() + "/absent", false, {});
  EXPECT_EQ(missing.GeoSite(), "");
  EXPECT_EQ(missing.MMDB(), "");
}

TEST(PathsTest, CleanAndRel) {
  EXPECT_EQ(paths::Clean(""), ".");
  EXPECT_EQ(paths::Clean("/../a/./b//"), "/a/b");
  EXPECT_EQ(paths::Clean("a/../../b"), "../b");
  EXPECT_EQ(paths::Clean("a/.."), ".");
  EXPECT_EQ(paths::Join({"", ""}), "");
  EXPECT_EQ(paths::Join({"/h", "", "x"}), "/h/x");

  // Covers equal paths, descending, climbing, both kinds of root, mixed absolute and relative
  // paths, and a base that starts with "..".
  struct Case {
    const char* base;
    const char* target;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/a", "/a", "."},
      {"/a", "/a/b/c", "b/c"},
      {"/a/b", "/a", ".."},
      {"/a/b", "/c/d", "../../c/d"},
      {"/", "/a", "a"},
      {".", "a", "a"},
      {"a", "/a", std::nullopt},
      {"/a", "a", std::nullopt},
      {"../x", "y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::Rel(c.base, c.target), c.want) << c.base << " " << c.target;

  EXPECT_TRUE(paths::IsLocal("."));
  EXPECT_TRUE(paths::IsLocal("a/../b"));
  EXPECT_FALSE(paths::IsLocal(""));
  EXPECT_FALSE(paths::IsLocal("/a"));
  EXPECT_FALSE(paths::IsLocal(".."));
  // Cleans to "../b": the first ".." cancels "a" and the second climbs out.
  EXPECT_FALSE(paths::IsLocal("a/../../b"));
}

}  // namespace
}  // namespace zelk::api
