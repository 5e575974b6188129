// The vocabulary a node library shares with the outbound: login URLs, the test whether an
// event still describes the network's state, MACs, and the state store's names and rotation.
#include "kernel/adapter/outbound/zerotiernode/types.h"

#include <gtest/gtest.h>

#include <map>

#include "kernel/adapter/outbound/zerotiernode/store.h"

namespace zelk::outbound::zerotier {
namespace {

// Covers each way LoginURL can refuse and two URLs that must come back unchanged. The version 1
// row has a usable URL, which shows that the version is judged before the URL.
TEST(ZeroTierTypes, LoginURLs) {
  struct Case {
    AuthInfo auth;
    std::string want;  // the URL, or the error
  } cases[] = {
      {{.version = 1, .authenticationURL = "https://login.example.test/"},
       "ZeroTier SSO v1 OIDC authentication is unsupported"},
      {{.version = 0}, "ZeroTier authentication URL is unavailable"},
      {{.authenticationURL = "ftp://login.example.test/"}, "invalid ZeroTier authentication URL"},
      {{.authenticationURL = "https:///path"}, "invalid ZeroTier authentication URL"},
      {{.authenticationURL = "login.example.test"}, "invalid ZeroTier authentication URL"},
      {{.version = 2, .authenticationURL = "https://login.example.test/a?b=c"}, "https://login.example.test/a?b=c"},
      {{.authenticationURL = "http://10.0.0.1:8080/x"}, "http://10.0.0.1:8080/x"},
  };
  for (const auto& c : cases) {
    auto r = LoginURL(c.auth);
    // One want column serves both outcomes: the URL on success, the error's message otherwise.
    EXPECT_EQ(r ? *r : r.error().Message(), c.want) << c.auth.authenticationURL;
  }
}

// Pairs events with states that agree, states that have moved on, and no state at all. The two
// NetworkAuthRequired rows share a status and differ only in the login data, so they prove that
// auth is compared too.
TEST(ZeroTierTypes, AnEventMatchesOnlyThePresentState) {
  const AuthInfo login{.authenticationURL = "https://login.example.test/"};
  // The config stays empty because EventMatchesState reads only the status and auth.
  auto state = [](NetworkStatus s, AuthInfo a = {}) { return std::optional<NetworkState>(NetworkState{s, {}, a}); };
  struct Case {
    EventKind kind;
    std::optional<NetworkState> state;
    AuthInfo auth;
    bool want;
  } cases[] = {
      {EventKind::NetworkConfigReady, state(NetworkStatus::OK), {}, true},
      {EventKind::NetworkConfigChanged, state(NetworkStatus::AccessDenied), {}, false},
      {EventKind::NetworkAccessDenied, state(NetworkStatus::AccessDenied), {}, true},
      {EventKind::NetworkAccessDenied, state(NetworkStatus::OK), {}, false},
      {EventKind::NetworkNotFound, state(NetworkStatus::NotFound), {}, true},
      {EventKind::NetworkNotFound, std::nullopt, {}, false},
      {EventKind::NetworkAuthRequired, state(NetworkStatus::AuthenticationRequired, login), login, true},
      {EventKind::NetworkAuthRequired, state(NetworkStatus::AuthenticationRequired), login, false},
      {EventKind::NetworkLeft, std::nullopt, {}, true},
      {EventKind::NetworkLeft, state(NetworkStatus::OK), {}, false},
      {EventKind::PeerPathLearned, std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    Event e{.kind = static_cast<int>(c.kind), .auth = c.auth};
    // The kind is printed as a number to tell which row failed, since a scoped enum has no stream
    // output of its own.
    EXPECT_EQ(EventMatchesState(e, c.state), c.want) << static_cast<int>(c.kind);
  }
}

TEST(ZeroTierTypes, MACsAreUnicastLocalAndDifferPerNetwork) {
  // The networks differ only in the last byte and both give the first octet 02, so the difference
  // must come from the mixed 40 bits: a ends in 8a, b in 89.
  const MAC a = MACFor(0x8056c2e21c000001, 0x1122334455), b = MACFor(0x8056c2e21c000002, 0x1122334455);
  EXPECT_NE(a, b);
  EXPECT_NE(a, MACFor(0x8056c2e21c000001, 0x1122334456));
  for (MAC m : {a, b}) {
    // Shifting by 40 leaves the first octet, whose lowest bit marks multicast and whose next bit
    // marks a local address.
    EXPECT_EQ((m >> 40) & 1, 0u);  // unicast
    EXPECT_EQ((m >> 40) & 2, 2u);  // locally administered
    EXPECT_EQ(m >> 48, 0u);
  }
}

// A state file system in memory.
class MemoryFS final : public StateFS {
 public:
  // failOpen is looked at before the map, so a read fails with "permission denied" even for a file
  // that does not exist. A missing file has its own error kind, kNotFound.
  Result<std::vector<std::byte>> Open(const std::string& name) override {
    if (failOpen) return Fail(Error("permission denied"));
    auto it = files.find(name);
    if (it == files.end()) return Fail(Error("no such file", ErrorKind::kNotFound));
    return it->second;
  }
  // With failWrite set, the map stays as it was. The permissions go to a separate map so that a
  // test can check what the store asked for.
  Result<void> WriteFile(const std::string& name, std::span<const std::byte> b, unsigned perm) override {
    if (failWrite) return Fail(Error("read-only file system"));
    files[name] = {b.begin(), b.end()};
    perms[name] = perm;
    return {};
  }
  // Does not look at failWrite, so files can still be removed while writes fail; the last part of
  // the store test depends on that.
  Result<void> Remove(const std::string& name) override {
    if (!files.erase(name)) return Fail(Error("no such file", ErrorKind::kNotFound));
    return {};
  }
  std::map<std::string, std::vector<std::byte>> files;
  std::map<std::string, unsigned> perms;
  bool failOpen = false, failWrite = false;
};

// Copies the characters without the terminating zero, so B("") is truly empty.
std::vector<std::byte> B(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

TEST(ZeroTierStore, NamesObjectsAndRotatesACollidedIdentity) {
  // The test keeps its own pointer to the file system, to inspect what the store wrote and to
  // plant files and failures behind its back.
  auto fs = std::make_shared<MemoryFS>();
  FileStore store(fs);
  // Empty, absolute, parent, backslash, doubled slash, dot and trailing slash names must all be
  // refused with the same message.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a\\b", "a//b", "./a", "a/"})
    EXPECT_EQ(store.Put(bad, B("x")).error().Message(), "invalid ZeroTier state object name") << bad;
  ASSERT_TRUE(store.Put("networks.d/8056c2e21c000001.conf", B("c")));
  // The store must ask for owner-only access.
  EXPECT_EQ(fs->perms["networks.d/8056c2e21c000001.conf"], 0600u);
  EXPECT_EQ(store.Get("planet").error().Message(), "ZeroTier state object not found");
  ASSERT_TRUE(store.Put("planet", B("")));
  EXPECT_EQ(store.Get("planet").error().Message(), "ZeroTier state object not found");  // no bytes
  EXPECT_TRUE(store.Delete("moons.d/0000000000000001.moon"));                           // missing: no error

  // No identity yet: nothing to rotate, no failure.
  EXPECT_TRUE(store.RotateCollidedIdentity());
  // Planted directly in the map, as if left by an earlier run, without going through Put.
  fs->files["identity.secret"] = B("old secret");
  fs->files["identity.public"] = B("old public");
  ASSERT_TRUE(store.RotateCollidedIdentity());
  EXPECT_EQ(fs->files["identity.secret.saved_after_collision"], B("old secret"));
  // contains is used because operator[] would create the missing entry.
  EXPECT_FALSE(fs->files.contains("identity.secret"));
  EXPECT_FALSE(fs->files.contains("identity.public"));
  // Failures are joined, and the rotation still removes what it can.
  fs->files["identity.secret"] = B("newer");
  // From here the backup copy cannot be written, while reading and removing still work.
  fs->failWrite = true;
  auto r = store.RotateCollidedIdentity();
  ASSERT_FALSE(r);
  // Only the failed save is reported. identity.public has been gone since the rotation above, and
  // its absence adds no error.
  EXPECT_EQ(r.error().Message(), "save collided identity: read-only file system");
  EXPECT_FALSE(fs->files.contains("identity.secret"));
  fs->failOpen = true;
  // The secret is gone by now too, but Open fails before it looks, so the rotation must report the
  // read failure and not take it for a missing identity.
  EXPECT_EQ(store.RotateCollidedIdentity().error().Message(), "read collided identity: permission denied");
}

}  // namespace
}  // namespace zelk::outbound::zerotier
