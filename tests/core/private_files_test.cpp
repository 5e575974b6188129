// The core's files hold secrets (subscription tokens in profiles, proxy passwords in provider
// downloads, selections in the cache file): against the real core, what it writes and what an
// earlier version left world-readable end up readable by the user alone.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/core/core_session.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(PrivateFiles, SecretsOfTheCoreAreTheUsersAlone) {
  OriginServer panel(
      "proxies:\n  - {name: fetched, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: hunter2}\n");
  CoreSession core;
  const fs::path home = core.HomeDir();
  // What an earlier version left: a 0755 home and profile folder, a 0644 profile.
  fs::create_directories(home / "profiles");
  std::ofstream(home / "profiles" / "1.yaml") << "proxies: []\n";
  fs::permissions(home, fs::perms(0755));
  fs::permissions(home / "profiles", fs::perms(0755));
  fs::permissions(home / "profiles" / "1.yaml", fs::perms(0644));
  core.WriteConfig(MixedPortConfig(
      0, "profile: {store-selected: true}\nproxy-providers:\n  sub:\n    type: http\n    url: " + panel.URL() +
             "\n    path: ./profiles/providers/sub/sub.yaml\n    interval: 0\n"
             "proxy-groups:\n  - {name: Pick, type: select, use: [sub]}\n"
             // Updates go through the rules: the panel is reached directly.
             "rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - MATCH,Pick\n"));
  fs::permissions(home / "config.yaml", fs::perms(0644));
  ASSERT_EQ(core.InitAndSetup(), "");

  const fs::path download = home / "profiles" / "providers" / "sub" / "sub.yaml";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(download); }, 10s)) << "the provider was not downloaded";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(home / "cache.db"); }, 10s)) << "no cache file";

  struct Expect {
    fs::path path;
    unsigned mode;
  };
  for (const auto& [path, mode] : std::vector<Expect>{{home, 0700},
                                                      {home / "profiles", 0700},
                                                      {home / "profiles" / "1.yaml", 0600},
                                                      {home / "config.yaml", 0600},
                                                      {home / "profiles" / "providers", 0700},
                                                      {home / "profiles" / "providers" / "sub", 0700},
                                                      {download, 0600},
                                                      {home / "cache.db", 0600}}) {
    EXPECT_EQ(ModeOf(path), mode) << path;
  }

  // An update writes a changed download: it stays the user's alone.
  panel.SetBody(
      "proxies:\n  - {name: fetched, type: ss, server: 127.0.0.1, port: 2, cipher: aes-128-gcm, password: hunter3}\n");
  const auto first = fs::last_write_time(download);
  const int before = panel.Requests();
  const auto updated = core.Call("updateExternalProvider", "sub");
  EXPECT_FALSE(updated.contains("error")) << updated.dump();
  ASSERT_TRUE(WaitFor([&] { return fs::last_write_time(download) != first; }, 10s))
      << "the update wrote nothing: " << updated.dump();
  EXPECT_GT(panel.Requests(), before);
  EXPECT_EQ(ModeOf(download), 0600u);
  EXPECT_EQ(ModeOf(download.parent_path()), 0700u);
}

}  // namespace
}  // namespace zelk::testing
