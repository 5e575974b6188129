// The remote configuration in the store and what it decides with the settings: the test URL
// and the primary colour.
#include <gtest/gtest.h>

#include "app/common/print/print.h"
#include "app/providers/config_state.h"
#include "app/providers/remote_state.h"

namespace zelk::app {
namespace {

using ui::store::Container;

// Collects what the shared print facade logs into lines_ while a test runs, and gives stores a
// remote configuration that the test can swap through remote_.
class RemoteStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown must put the previous one back before the
    // fixture goes; a later log line would otherwise call into a dead object.
    previous_sink_ =
        ui::commonPrint().SetSink([this](ui::PrintLevel, const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override { ui::commonPrint().SetSink(previous_sink_); }

  // A store whose remote configuration is whatever remote_ holds when it is read.
  std::unique_ptr<Container> StoreWithRemote() {
    // The source captures this and reads remote_ at each call, so assigning remote_ changes
    // nothing in the store until the source is called again.
    return std::make_unique<Container>(std::vector<ui::store::Override>{
        ui::store::OverrideWithValue(remoteConfigSourceProvider, RemoteConfigSource([this] { return remote_; }))});
  }
  static RemoteConfig Remote(std::string testUrl, std::string primaryColor = "") {
    RemoteConfig c;
    c.testUrl = testUrl;
    c.primaryColor = primaryColor;
    c.document = ui::Json{{"TestUrl", testUrl}, {"PrimaryColor", primaryColor}};
    return c;
  }
  static void SetUserTestUrl(Container& c, std::string url) {
    c.notifier(appSettingProvider).update([&](const AppSettingProps& s) {
      return CopyWith(s, [&](AppSettingProps& p) { p.testUrl = url; });
    });
  }

  std::optional<RemoteConfig> remote_;
  std::vector<std::string> lines_;
  ui::CommonPrint::Sink previous_sink_;
};

TEST_F(RemoteStateTest, TestUrlPrefersAValidUserUrlThenAValidRemoteOneThenTheDefault) {
  const std::string kDefault = AppSettingProps::kDefaultTestUrl;
  // Each logged entry is the start of one expected line, in order; an empty list means that
  // nothing may be logged.
  struct Case {
    std::optional<std::string> remote, user;
    std::string url;
    std::vector<std::string> logged;
  } cases[] = {
      {"https://remote.test/204", "  https://user.test/204 ", "https://user.test/204", {}},
      {"https://remote.test/204", "   ", "https://remote.test/204", {}},
      {"https://remote.test/204",
       "user.test",
       "https://remote.test/204",
       {"invalid user testUrl, using build default: "}},
      {" remote.test ", std::nullopt, kDefault, {"invalid OSS TestUrl, ignored: "}},
      {std::nullopt, std::nullopt, kDefault, {}},
      {"", "ftp://files.test", "ftp://files.test", {}},
  };
  for (const auto& k : cases) {
    lines_.clear();
    EXPECT_EQ(resolveTestUrl(k.remote, k.user), k.url) << k.user.value_or("(none)");
    // The logging facade masks the host names of the rejected texts.
    ASSERT_EQ(lines_.size(), k.logged.size()) << k.user.value_or("(none)");
    for (size_t i = 0; i < lines_.size(); ++i) EXPECT_EQ(lines_[i].rfind(k.logged[i], 0), 0u) << lines_[i];
  }
}

TEST_F(RemoteStateTest, RemoteColoursParseAsArgbOrAreLoggedAndIgnored) {
  // FFF doubles to FFFFFF and gets an opaque alpha; 12345 has no accepted length; 0x123456789 has
  // nine digits, one too many.
  struct Case {
    std::string text;
    std::optional<int64_t> argb;
  } cases[] = {
      {"FFF", 0xFFFFFFFF},       {" #1a2 ", 0xFF11AA22},        {"0x1976D2", 0x001976D2}, {"0XFF1976D2", 0xFF1976D2},
      {"#80FF0000", 0x80FF0000}, {"1976d2", 0xFF1976D2},        {"12345", std::nullopt},  {"#GGGGGG", std::nullopt},
      {"0x", std::nullopt},      {"0x123456789", std::nullopt},
  };
  for (const auto& k : cases) {
    lines_.clear();
    EXPECT_EQ(parseOssPrimaryColor(k.text), k.argb) << k.text;
    EXPECT_EQ(lines_.size(), k.argb ? 0u : 1u) << k.text;
  }
  // lines_ is cleared for each case, so it now holds the last one's line.
  EXPECT_EQ(lines_, std::vector<std::string>{"invalid OSS PrimaryColor, ignored: 0x123456789"});
  lines_.clear();
  // Blank text means no colour was given, so it is not logged as an error.
  EXPECT_EQ(parseOssPrimaryColor("  "), std::nullopt);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(RemoteStateTest, OnlyTheDefaultThemeColourGivesWayToTheRemoteOne) {
  ThemeProps theme;
  EXPECT_EQ(resolveEffectivePrimaryColor("#00FF00", theme), 0xFF00FF00);
  EXPECT_EQ(resolveEffectivePrimaryColor("nonsense", theme), ThemeProps::kDefaultPrimaryColor);
  EXPECT_EQ(resolveEffectivePrimaryColor(std::nullopt, theme), ThemeProps::kDefaultPrimaryColor);
  // A colour other than the default wins over the remote one, and so does having no colour at all.
  theme.primaryColor = 0xFF112233;
  EXPECT_EQ(resolveEffectivePrimaryColor("#00FF00", theme), 0xFF112233);
  theme.primaryColor = std::nullopt;
  EXPECT_EQ(resolveEffectivePrimaryColor("#00FF00", theme), std::nullopt);
}

TEST_F(RemoteStateTest, TheRemoteConfigurationIsReadAgainOnlyWhenInvalidated) {
  auto c = StoreWithRemote();
  int urlChanges = 0;
  // The listener keeps the URL provider, and through it the remote configuration, from being
  // disposed between reads; a fresh computation would call the source without an invalidation.
  auto sub = c->listen(effectiveTestUrlProvider, [&](const auto*, const auto&) { ++urlChanges; });
  EXPECT_EQ(c->read(effectiveTestUrlProvider), AppSettingProps::kDefaultTestUrl);
  // A blank user URL lets the remote one through later. The result is still the default, so this
  // does not count as a change.
  SetUserTestUrl(*c, "");

  remote_ = Remote("https://remote.test/204", "#00FF00");
  EXPECT_EQ(c->read(effectiveTestUrlProvider), AppSettingProps::kDefaultTestUrl);  // not told yet
  invalidateRemoteConfig(*c);
  EXPECT_EQ(c->read(effectiveTestUrlProvider), "https://remote.test/204");
  EXPECT_EQ(c->read(effectivePrimaryColorProvider), 0xFF00FF00);
  EXPECT_EQ(urlChanges, 1);

  // A new document with the same test URL: the URL's listeners hear nothing.
  remote_ = Remote("https://remote.test/204", "#0000FF");
  invalidateRemoteConfig(*c);
  EXPECT_EQ(c->read(effectivePrimaryColorProvider), 0xFF0000FF);
  EXPECT_EQ(urlChanges, 1);

  // The user's valid URL now beats the remote one, which is the second change.
  SetUserTestUrl(*c, "https://user.test");
  EXPECT_EQ(urlChanges, 2);
  EXPECT_EQ(c->read(realTestUrlProvider(std::nullopt)), "https://user.test");
  EXPECT_EQ(c->read(realTestUrlProvider("  ")), "https://user.test");
  EXPECT_EQ(c->read(realTestUrlProvider(" https://given.test ")), "https://given.test");
}

TEST_F(RemoteStateTest, WithoutASourceThereIsNoRemoteConfiguration) {
  // Nothing is overridden here, so the source is a default RemoteConfigSource, and calling it
  // yields no configuration even after an invalidation.
  Container c;
  invalidateRemoteConfig(c);
  EXPECT_EQ(c.read(remoteConfigProvider), std::nullopt);
  EXPECT_EQ(c.read(effectivePrimaryColorProvider), ThemeProps::kDefaultPrimaryColor);
}

}  // namespace
}  // namespace zelk::app
