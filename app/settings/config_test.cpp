/*
 * Pins down what the settings decoder accepts, repairs and refuses, by feeding it JSON and
 * comparing the records that come back. `Load` serves text that must decode, while the test of
 * refused input calls `Config::realFromJson` itself. `Warnings` takes over the print sink for as
 * long as it lives, so that a silent repair can be told from a reported one. Most comparisons rest
 * on the defaulted `==` of the records, so a new field joins them by itself.
 */
#include "app/settings/config.h"

#include <gtest/gtest.h>

#include "app/common/print/print.h"

namespace zelk::app {
namespace {

Json J(const char* text) { return Json::parse(text); }

// Collects the warnings printed while it lives.
class Warnings {
 public:
  // The sink captures `this`, so the object must stay where it was built. The previous sink is
  // kept and put back by the destructor; with two collectors alive, the inner one takes the lines
  // and the outer one resumes afterwards.
  Warnings() {
    old_ = ui::commonPrint().SetSink([this](ui::PrintLevel l, const std::string& t) {
      if (l == ui::PrintLevel::warning) lines_.push_back(t);
    });
  }
  ~Warnings() { ui::commonPrint().SetSink(old_); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  ui::CommonPrint::Sink old_;
};

// A failed decode is reported here and the test goes on with the defaults. The message is built
// only when the expectation fails, so `error()` is not asked of a result that holds a value.
Config Load(const char* text) {
  Json j = J(text);
  auto c = Config::realFromJson(&j);
  EXPECT_TRUE(c) << c.error().Message();
  return c.value_or(Config{});
}

TEST(Config, NonObjectsAndAbsenceGiveTheDefaults) {
  EXPECT_EQ(Config::realFromJson(nullptr).value(), Config{});
  for (const char* text : {R"("text")", "12", "[1, 2]", "{}"}) {
    EXPECT_EQ(Load(text), Config{}) << text;
  }
}

// The key list is compared in order, so this also holds the encoder to the order in which it
// writes the parts. An unset optional is written as null instead of being left out, which is why
// the counts include `locale`.
TEST(Config, DefaultEncodingWritesEveryKeyWithNulls) {
  Json j = Config{}.toJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"currentProfileId", "overrideDns", "appSettingProps", "networkProps",
                                            "vpnProps", "themeProps", "proxiesStyleProps", "windowProps",
                                            "patchVortaConfig", "excludeSSIDs"}));
  EXPECT_TRUE(j["currentProfileId"].is_null());
  EXPECT_TRUE(j["appSettingProps"]["locale"].is_null());
  EXPECT_EQ(j["appSettingProps"].size(), 20u);
  // 0xFF1976D2 in decimal. It exceeds the range of a signed 32-bit integer, so the colour has to
  // pass through JSON as a 64-bit number.
  EXPECT_EQ(j["themeProps"]["primaryColor"], 4279858898);
  EXPECT_EQ(j["networkProps"]["bypassDomain"].size(), 20u);
  EXPECT_EQ(j["networkProps"]["routeMode"], "config");
  EXPECT_EQ(j["proxiesStyleProps"]["cardType"], "expand");
  EXPECT_TRUE(j["windowProps"]["top"].is_null());
  EXPECT_EQ(j["appSettingProps"]["dashboardWidgets"][5], "networkDetection");
}

// Touches nested records, an enum, a list, and one optional that is set (`top`) beside one that is
// not (`left`). Developer mode and the external controller keep their defaults here, because the
// loader turns them off and the records would then differ.
TEST(Config, RoundTripKeepsAChangedRecord) {
  Config c;
  c.currentProfileId = 7;
  c.overrideDns = true;
  c.appSettingProps.locale = "zh_CN";
  c.appSettingProps.autoRun = true;
  c.networkProps = c.networkProps.copyWithAuthentication([](AuthenticationProps& a) {
    a.enable = true;
    a.username = "u";
  });
  c.vpnProps.accessControlProps.acceptList = {"a.b"};
  c.themeProps = c.themeProps.copyWithTextScale([](TextScale& t) { t.scale = 1.5; });
  c.themeProps.themeMode = ThemeMode::dark;
  c.windowProps = WindowProps{800, 500, 10.5, std::nullopt};
  c.patchVortaConfig.mixedPort = 7000;
  c.excludeSSIDs = {"home"};
  Json j = c.toJson();
  EXPECT_EQ(Config::realFromJson(&j).value(), c);
}

TEST(Config, DeveloperModeAndControllerAreOffAfterLoad) {
  Config c = Load(R"({"overrideDns": true, "appSettingProps": {"developerMode": true, "autoRun": true},
                      "patchVortaConfig": {"external-controller": "127.0.0.1:9090", "mixed-port": 1234}})");
  EXPECT_FALSE(c.appSettingProps.developerMode);
  EXPECT_EQ(c.patchVortaConfig.externalController, ExternalControllerStatus::close);
  EXPECT_TRUE(c.appSettingProps.autoRun);
  EXPECT_TRUE(c.overrideDns);
  EXPECT_EQ(c.patchVortaConfig.mixedPort, 1234);
}

TEST(Config, DashboardWidgetsDecodeTolerantly) {
  using W = DashboardWidget;
  // The former default five are upgraded only in their exact stored order: the third row swaps the
  // first two names and is kept as it stands, with five widgets. A null is dropped silently, but
  // an unknown name or a number discards the whole list, including the valid `tunButton` before
  // it, and costs one warning.
  struct Case {
    const char* stored;
    std::vector<W> want;
    size_t warnings;
  } cases[] = {
      {"[]", DefaultDashboardWidgets(), 0},
      {R"(["outboundMode","trafficUsage","systemProxyButton","tunButton","landingProxyButton"])",
       DefaultDashboardWidgets(), 0},
      {R"(["trafficUsage","outboundMode","systemProxyButton","tunButton","landingProxyButton"])",
       {W::trafficUsage, W::outboundMode, W::systemProxyButton, W::tunButton, W::landingProxyButton},
       0},
      {R"(["tunButton", null])", {W::tunButton}, 0},
      {R"(["tunButton", "radar"])", DefaultDashboardWidgets(), 1},
      {R"(["tunButton", 3])", DefaultDashboardWidgets(), 1},
  };
  for (const auto& c : cases) {
    // A fresh collector for each row, so its count starts at zero.
    Warnings w;
    EXPECT_EQ(dashboardWidgetsSafeFormJson(J(c.stored)), c.want) << c.stored;
    ASSERT_EQ(w.lines().size(), c.warnings) << c.stored;
    if (c.warnings) {
      EXPECT_EQ(w.lines()[0].rfind("Discarded damaged dashboard widgets and restored defaults: ", 0), 0u);
    }
  }
  // A stored widget of a mebibyte is named by its first bytes, not written out whole.
  Warnings w;
  // 1 << 20 letters go in; the warning shows the opening quote and 63 of them, 64 bytes in all,
  // and then the dots.
  EXPECT_EQ(dashboardWidgetsSafeFormJson(Json::array({std::string(1 << 20, 'y')})), DefaultDashboardWidgets());
  ASSERT_EQ(w.lines().size(), 1u);
  EXPECT_EQ(w.lines()[0],
            "Discarded damaged dashboard widgets and restored defaults: dashboardWidgets: unknown widget \"" +
                std::string(63, 'y') + "...");
  Warnings nested;
  // A nested array is named by its type alone, so its 100000 numbers never reach the warning.
  Json big = Json::array();
  for (int i = 0; i < 100000; ++i) big.push_back(i);
  EXPECT_EQ(dashboardWidgetsSafeFormJson(Json::array({"tunButton", big})), DefaultDashboardWidgets());
  ASSERT_EQ(nested.lines().size(), 1u);
  EXPECT_EQ(nested.lines()[0],
            "Discarded damaged dashboard widgets and restored defaults: dashboardWidgets: unknown widget (array)");
}

TEST(Config, DamagedAppOrThemeObjectRestoresOnlyThatRecord) {
  {
    Warnings w;
    // "sepia" is no theme mode, so the theme record falls back as a whole, while `overrideDns`
    // beside it keeps its stored value.
    Config c = Load(R"({"themeProps": {"themeMode": "sepia"}, "overrideDns": true})");
    EXPECT_EQ(c.themeProps, ThemeProps{});
    EXPECT_EQ(c.themeProps.primaryColor, 0xFF1976D2);
    EXPECT_TRUE(c.overrideDns);
    ASSERT_EQ(w.lines().size(), 1u);
    EXPECT_EQ(w.lines()[0].rfind("Discarded damaged theme settings and restored defaults: ", 0), 0u);
  }
  {
    // An empty map is valid, not damaged: the missing single colour decodes to none, whereas the
    // missing colour list takes its default.
    Config c = Load(R"({"themeProps": {}})");
    EXPECT_EQ(c.themeProps.primaryColor, std::nullopt);
    EXPECT_EQ(c.themeProps.primaryColors, ThemeProps::DefaultPrimaryColors());
  }
  {
    Warnings w;
    // The tolerant reading covers the elements of the list, not its type. A string in place of the
    // array therefore damages the whole app record, and the stored `autoRun` is lost with it.
    Config c = Load(R"({"appSettingProps": {"autoRun": true, "dashboardWidgets": "tunButton"}})");
    EXPECT_EQ(c.appSettingProps, AppSettingProps{});
    ASSERT_EQ(w.lines().size(), 1u);
    EXPECT_EQ(w.lines()[0].rfind("Discarded damaged app settings and restored defaults: ", 0), 0u);
  }
}

// The tolerance for app and theme settings needs a map to begin with: an array or a number in
// their place fails the load like any strict part. There is no conversion between types either, so
// "7" is not an id and 1 is not a bool.
TEST(Config, StrictPartsFailTheWholeLoad) {
  for (const char* text : {R"({"networkProps": {"routeMode": "everything"}})", R"({"appSettingProps": []})",
                           R"({"themeProps": 3})", R"({"vpnProps": {"enable": "yes"}})", R"({"excludeSSIDs": [1]})",
                           R"({"currentProfileId": "7"})", R"({"overrideDns": 1})",
                           R"({"windowProps": {"width": "wide"}})", R"({"proxiesStyleProps": {"layout": "x"}})"}) {
    Json j = J(text);
    EXPECT_FALSE(Config::realFromJson(&j)) << text;
  }
}

// Integer fields cut the fraction off instead of rounding, so 3.9 gives 3 and 12.7 gives 12, also
// inside lists. In the other direction, the integer 800 is accepted for a double.
TEST(Config, NumbersTruncateOrWiden) {
  Config c = Load(R"({"currentProfileId": 3.9, "networkProps": {"proxyGuardDuration": 12.7},
                      "windowProps": {"width": 800, "height": 500.5},
                      "themeProps": {"primaryColor": 4279858898.4, "primaryColors": [1.9, 2]}})");
  EXPECT_EQ(c.currentProfileId, 3);
  EXPECT_EQ(c.networkProps.proxyGuardDuration, 12);
  EXPECT_EQ(c.windowProps.width, 800.0);
  EXPECT_EQ(c.windowProps.height, 500.5);
  EXPECT_EQ(c.themeProps.primaryColor, 4279858898);
  EXPECT_EQ(c.themeProps.primaryColors, (std::vector<int64_t>{1, 2}));
}

TEST(Config, WindowSizeAndCredentials) {
  // One side that is zero or negative replaces both: 0 x 500 becomes 750 x 600, not 750 x 500.
  EXPECT_EQ((WindowProps{0, 500}.size()), (WindowProps::Size{750, 600}));
  EXPECT_EQ((WindowProps{800, -1}.size()), (WindowProps::Size{750, 600}));
  EXPECT_EQ((WindowProps{800, 500}.size()), (WindowProps::Size{800, 500}));
  EXPECT_TRUE((AuthenticationProps{false, "u", "p"}.credentials().empty()));
  EXPECT_TRUE((AuthenticationProps{true, "", "p"}.credentials().empty()));
  // Only the user name is required; an empty password still leaves the colon in place.
  EXPECT_EQ((AuthenticationProps{true, "u", ""}.credentials()), std::vector<std::string>{"u:"});
  EXPECT_EQ((AuthenticationProps{true, "u", "p"}.credentials()), std::vector<std::string>{"u:p"});
}

}  // namespace
}  // namespace zelk::app
