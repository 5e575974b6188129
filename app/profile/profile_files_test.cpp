/*
 * Runs ProfileFiles against a local HTTP server and a scratch directory, then checks the returned
 * record and the bytes on disk. The fixture sends downloads through a real Request, while the
 * decoder, the clock and the User-Agent loader are fakes. A test builds a profile with Remote,
 * drives one coroutine to its end with RunSync and reads the stored document back with CoreReads.
 * One test builds its own environment around a ConfigService to see which User-Agent reaches the
 * server.
 */
#include "app/profile/profile_files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/configcrypt/config_writer.h"
#include "app/http/request.h"
#include "app/http/test_server.h"
#include "app/profile/core_reads_testing.h"
#include "app/profile/profile_paths.h"
#include "app/remoteconfig/config_service.h"
#include "app/remoteconfig/test_fakes.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::app {
namespace {
namespace fs = std::filesystem;
using testing::TestHttpServer;
using ui::testing::RunSync;

const std::string kGood = "mixed-port: 7890\nproxies:\n  - name: hk\n    type: ss\n";
const std::string kSecond = "mixed-port: 7891\nproxies: []\n";
// Gets through the decoder, since it still looks like YAML, and is then refused by Validate for
// its unclosed list.
const std::string kDamaged = "mixed-port: 7890\nproxies: [unclosed\n";

using testing::CoreReads;

class ProfileFilesTest : public ::testing::Test {
 protected:
  // Set once for the suite, before a test stores or reads a document; the final 1 replaces a value
  // already in the environment.
  static void SetUpTestSuite() {
    ::setenv("ZELKCLOUD_CONFIG_KEYS", ::zelk::testing::SourcePath("core/configcrypt/config-keys.json").c_str(), 1);
  }
  void SetUp() override {
    // The process id keeps parallel test processes apart. The directory is removed but not
    // created, so an update has to make it.
    dir_ = ::testing::TempDir() + "/profile_files_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    ProfileDocumentEnv env;
    env.profilesDir = dir_;
    env.download = [this](std::string url) { return request_.getFileResponseForUrl(std::move(url)); };
    // A coroutine lambda reaches its captures through the closure object, so files_, which holds
    // the closure, must outlive a task that is still running.
    env.ensureSubscriptionUserAgent = [this]() -> ui::Task<void> {
      ++ua_loads_;
      co_return;
    };
    // The plain-document case of the subscription decoder: YAML passes, anything else is none.
    env.decrypt = [](std::string bytes) -> ui::Task<std::string> { co_return looksLikeYamlConfig(bytes) ? bytes : ""; };
    // A fixed clock lets a test compare lastUpdateDate exactly.
    env.nowMillis = [] { return int64_t{1700000000000}; };
    files_ = std::make_unique<ProfileFiles>(std::move(env));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What the core's check says of a document: this one refuses unclosed lists.
  static ui::Task<std::string> Validate(std::string bytes) {
    validated_.push_back(bytes);
    co_return bytes.find("[unclosed") != std::string::npos ? "yaml: line 2: did not find expected ',' or ']'" : "";
  }
  // Static because Validate is; it is not cleared between tests, so only its last entry speaks for
  // the update just run.
  static inline std::vector<std::string> validated_;

  // Gives the same id to each profile, so they share one file, 4242.yaml, unless the test changes
  // the id.
  Profile Remote(const std::string& url, std::string label = "") {
    Profile p;
    p.id = 4242;
    p.url = url;
    p.label = std::move(label);
    p.autoUpdateDuration = std::chrono::hours(1);
    return p;
  }

  std::string dir_;
  int ua_loads_ = 0;
  // Must stay above files_: members are destroyed in reverse order, and the download closure held
  // by files_ uses request_.
  Request request_{Request::UserAgents{[] { return std::string("b"); }, [] { return std::string("u"); },
                                       [] { return std::string("sub-ua"); }}};
  std::unique_ptr<ProfileFiles> files_;
};

TEST_F(ProfileFilesTest, UpdateDownloadsValidatesAndStoresEncrypted) {
  TestHttpServer server([](const std::string& head) -> std::optional<std::string> {
    if (head.starts_with("GET /named "))
      return TestHttpServer::Reply(200, kGood,
                                   "Content-Disposition: attachment; filename*=UTF-8''My%20Sub.yaml\r\n"
                                   "Subscription-Userinfo: upload=1; download=2; total=3; expire=4\r\n");
    return TestHttpServer::Reply(200, kGood);
  });
  auto updated = RunSync(files_->update(Remote(server.url("/named")), Validate));
  // Two layers: an empty outer value means RunSync timed out, and an inner error means the update
  // failed.
  ASSERT_TRUE(updated && *updated) << (updated && !*updated ? updated->error().Message() : "timeout");
  // The label was empty, so the header supplies it: %20 decodes to a space and the extension
  // stays.
  EXPECT_EQ((*updated)->label, "My Sub.yaml");
  EXPECT_EQ((*updated)->subscriptionInfo, (SubscriptionInfo{1, 2, 3, 4}));
  EXPECT_EQ((*updated)->lastUpdateDate, 1700000000000);
  EXPECT_EQ(ua_loads_, 1);
  ASSERT_FALSE(validated_.empty());
  EXPECT_EQ(validated_.back(), kGood);
  std::string path = profileDiskPath(dir_, 4242);
  EXPECT_EQ(CoreReads(path), kGood);
  std::ifstream raw(path);
  std::string onDisk((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  // The core reads the document back as plain text, yet the raw file does not show it.
  EXPECT_EQ(onDisk.find("mixed-port"), std::string::npos);

  // No header: the label is the id, the quota is replaced by zeros.
  Profile old = Remote(server.url("/plain"), " ");
  // Nonzero at the start, so zeros afterwards prove that the quota was overwritten and not merely
  // left unset.
  old.subscriptionInfo = SubscriptionInfo{9, 9, 9, 9};
  auto plain = RunSync(files_->update(old, Validate));
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->label, "4242");
  EXPECT_EQ((*plain)->subscriptionInfo, SubscriptionInfo{});
}

TEST_F(ProfileFilesTest, ADamagedDownloadNeverReplacesTheWorkingDocument) {
  std::string body = kGood;
  // The reply reads body by reference, so the loop below changes what one URL serves.
  TestHttpServer server(
      [&](const std::string&) -> std::optional<std::string> { return TestHttpServer::Reply(200, body); });
  Profile profile = Remote(server.url("/sub"), "Sub");
  ASSERT_TRUE(RunSync(files_->update(profile, Validate)).value());
  std::string path = profileDiskPath(dir_, 4242);

  // The first case fails in Validate. In the other two the decoder returns an empty text, so the
  // update stops with the decrypt error.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {kDamaged, "yaml: line 2: did not find expected ',' or ']'"},
      {"", "subscription decrypt failed"},
      {"\x01\x02 garbage that is no document", "subscription decrypt failed"},
  };
  for (const auto& c : cases) {
    body = c.body;
    auto r = RunSync(files_->update(profile, Validate));
    ASSERT_TRUE(r && !*r) << c.message;
    EXPECT_EQ(r->error().Message(), c.message);
    EXPECT_EQ(CoreReads(path), kGood) << c.message;
  }
  // A valid document still gets in after the failures, so a refusal does not block later updates.
  body = kSecond;
  ASSERT_TRUE(RunSync(files_->update(profile, Validate)).value());
  EXPECT_EQ(CoreReads(path), kSecond);
}

TEST_F(ProfileFilesTest, CheckAndUpdateOnlyFetchesAMissingRemoteDocument) {
  TestHttpServer server(
      [](const std::string&) -> std::optional<std::string> { return TestHttpServer::Reply(200, kGood); });
  Profile local = Remote("");
  // With no URL there is nothing to fetch: the call succeeds and returns no record.
  EXPECT_EQ(RunSync(files_->checkAndUpdateAndCopy(local, Validate)).value().value(), std::nullopt);
  Profile remote = Remote(server.url("/sub"), "S");
  auto first = RunSync(files_->checkAndUpdateAndCopy(remote, Validate));
  ASSERT_TRUE(first && *first && **first);
  EXPECT_EQ(server.heads().size(), 1u);
  EXPECT_EQ(RunSync(files_->checkAndUpdateAndCopy(remote, Validate)).value().value(), std::nullopt);
  EXPECT_EQ(server.heads().size(), 1u);
}

TEST_F(ProfileFilesTest, TheSubscriptionsDocumentMovesToItsNewNameBeforeLookup) {
  fs::create_directories(dir_);
  std::ofstream(legacySubscriptionProfileDiskPath(dir_)) << "old";
  Profile sub = Profile::Subscription("https://x");
  // With create false, a path can come back only because the older file was moved first.
  auto path = RunSync(files_->getFile(sub, false));
  ASSERT_TRUE(path && *path && **path);
  EXPECT_EQ(**path, dir_ + "/cf7a2b91e3d4086f.dat");
  EXPECT_FALSE(fs::exists(legacySubscriptionProfileDiskPath(dir_)));
  Profile fresh = Remote("");
  fresh.id = 77;
  EXPECT_EQ(RunSync(files_->getFile(fresh, false)).value().value(), std::nullopt);
  EXPECT_EQ(RunSync(files_->file(fresh)).value().value(), dir_ + "/77.yaml");
  EXPECT_TRUE(fs::exists(dir_ + "/77.yaml"));
}

TEST_F(ProfileFilesTest, AnUpdateLoadsTheRemoteConfigurationForItsUserAgentFirst) {
  TestHttpServer storage([](const std::string&) -> std::optional<std::string> {
    return TestHttpServer::Reply(200, R"({"hosts":[],"SubscribeUa":"service-ua/3"})");
  });
  TestHttpServer subscription(
      [](const std::string&) -> std::optional<std::string> { return TestHttpServer::Reply(200, kGood); });
  // Lies beside dir_, not in it, so TearDown does not remove it and the test does so itself.
  std::string prefsPath = dir_ + "-prefs.json";
  Preferences prefs(prefsPath);
  PrefsCipher cipher(ui::Sha256("k"));
  SecurePreferences secure(prefs, cipher);
  testing::FakePanel panel;
  testing::FakeProxy proxy;
  ConfigServiceOptions o;
  o.sources = {storage.url("/cfg.json")};
  ConfigService service(std::move(o), prefs, secure, panel, proxy);
  // The subscription client's User-Agent is the service's, as the bootstrap wires it.
  Request request(Request::UserAgents{
      [] { return std::string("b"); }, [] { return std::string("u"); },
      [&service] { return service.current() ? service.current()->subscribeUa : std::string("default-ua"); }});
  ProfileDocumentEnv env;
  env.profilesDir = dir_;
  env.download = [&request](std::string url) { return request.getFileResponseForUrl(std::move(url)); };
  env.ensureSubscriptionUserAgent = SubscriptionUserAgentLoader(service);
  env.decrypt = [](std::string bytes) -> ui::Task<std::string> { co_return bytes; };
  ProfileFiles files(std::move(env));
  auto r = RunSync(files.update(Remote(subscription.url("/sub"), "S"), Validate));
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().Message() : "timeout");
  ASSERT_EQ(storage.heads().size(), 1u);
  ASSERT_EQ(subscription.heads().size(), 1u);
  // If the download had gone out before the configuration was loaded, the header would carry
  // default-ua instead.
  EXPECT_NE(subscription.heads()[0].find("User-Agent: service-ua/3\r\n"), std::string::npos) << subscription.heads()[0];
  // Loaded now: the next update asks the storage nothing.
  ASSERT_TRUE(RunSync(files.update(Remote(subscription.url("/sub"), "S"), Validate)).value());
  EXPECT_EQ(storage.heads().size(), 1u);
  fs::remove(prefsPath);
}

TEST(Disposition, ReadsTheFileName) {
  EXPECT_EQ(getFileNameForDisposition("attachment; filename=\"a b.yaml\""), "a b.yaml");
  // The filename* form wins although it comes second, and its six escaped bytes decode to two
  // UTF-8 characters.
  EXPECT_EQ(getFileNameForDisposition("attachment; filename=x.yaml; filename*=UTF-8''%E6%9C%BA%E5%9C%BA"), "机场");
  EXPECT_EQ(getFileNameForDisposition("attachment"), std::nullopt);
  EXPECT_EQ(getFileNameForDisposition(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zelk::app
