// The chain proxy list's stored form: the key order of its JSON text, the defaults of missing
// keys, a value of the wrong type making the whole text unreadable, the port the form takes,
// and the list kept encrypted.
#include "app/pages/landing/landing_proxy_store.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/actions/setup/setup_action.h"
#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/pages/landing/landing_proxy_view.h"
#include "app/prefs/secure_preferences_testing.h"

namespace zelk::app::landing {
namespace {

// The text is compared as a whole, so key order counts. The second entry has no label and no user
// name, which brings out the address as title and a subtitle without the remark.
TEST(LandingProxyStore, WritesItsKeysInOrderAndReadsThemBack) {
  LandingProxyStore store;
  // Positional initialisation follows the struct's field order: id, label, ip, port, username,
  // password, protocol. Reordering the fields would change what these lines mean.
  store.items.push_back({"1", "US", "1.2.3.4", 1081, "u", "p", "http"});
  store.items.push_back({"2", "", "host.example", 1080, "", "", "socks5"});
  EXPECT_EQ(
      store.toJson(),
      R"({"activeId":null,"items":[{"id":"1","label":"US","ip":"1.2.3.4","port":1081,"username":"u","password":"p","protocol":"http"},)"
      R"({"id":"2","label":"","ip":"host.example","port":1080,"username":"","password":"","protocol":"socks5"}]})");
  // The text above had a null activeId; setting one makes the round trip cover a text id too.
  store.activeId = "2";
  auto back = LandingProxyStore::fromJson(store.toJson());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, store);
  EXPECT_EQ(store.items[0].title(), "US");
  EXPECT_EQ(store.items[1].title(), "host.example:1080");
  EXPECT_EQ(store.items[0].subtitle("Requires auth"), "HTTP · 1.2.3.4:1081 · Requires auth");
  EXPECT_EQ(store.items[1].subtitle("Requires auth"), "SOCKS5 · host.example:1080");
}

// One entry tries both cases: its label is null, while its id, port and protocol are missing.
TEST(LandingProxyStore, MissingKeysTakeTheirDefaults) {
  auto store = LandingProxyStore::fromJson(R"({"items":[{"ip":"5.6.7.8","label":null}]})");
  ASSERT_TRUE(store.has_value());
  EXPECT_FALSE(store->activeId.has_value());
  ASSERT_EQ(store->items.size(), 1u);
  const auto& e = store->items[0];
  EXPECT_FALSE(e.id.empty()) << "a fresh id";
  EXPECT_EQ(e.label, "");
  EXPECT_EQ(e.port, 1080);
  EXPECT_EQ(e.protocol, "socks5");
  // An object without items is a valid empty list, unlike the bare array that the next test
  // expects to fail.
  auto empty = LandingProxyStore::fromJson(R"({})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
}

// The texts fail at different depths: the top level is not an object or not JSON, the items are
// not a list, an entry is not an object, or a port, label or activeId has the wrong type.
TEST(LandingProxyStore, AValueOfTheWrongTypeMakesTheWholeTextUnreadable) {
  for (const std::string& text : std::vector<std::string>{
           R"([])", R"("x")", "not json", R"({"items":{}})", R"({"items":[1]})", R"({"items":[{"port":"1080"}]})",
           R"({"items":[{"port":1080.5}]})", R"({"items":[{"label":3}]})", R"({"activeId":7,"items":[]})",
           ui::testing::DocumentNestedTooDeeply()}) {
    EXPECT_FALSE(LandingProxyStore::fromJson(text).has_value()) << text.substr(0, 40);
  }
}

// 1 and 65535 are the edges, 0 and 65536 lie just outside. "9999999" is refused for its seven
// characters before a number is made of it, "-1" for its sign.
TEST(LandingProxyForm, PortsFrom1To65535WithBlanksAround) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"8080", 8080},       {"  8080 ", 8080},        {"1", 1},           {"65535", 65535},
      {"0", std::nullopt},  {"65536", std::nullopt},  {"", std::nullopt}, {"80a", std::nullopt},
      {"-1", std::nullopt}, {"9999999", std::nullopt}};
  for (const auto& [text, port] : cases) EXPECT_EQ(ParseLandingPort(text), port) << "'" << text << "'";
}

TEST(LandingProxyStore, IsKeptEncryptedAndAnUnreadableValueGivesAnEmptyList) {
  app::testing::TemporarySecurePreferences stored("landing_prefs");
  SecurePreferences& secure = stored.secure();
  LandingProxyStore store;
  store.items.push_back({"1", "", "1.2.3.4", 1080, "user", "hunter2", "socks5"});
  store.activeId = "1";
  ASSERT_TRUE(ui::testing::Wait(SaveLandingProxies(secure, store)).value_or(false));
  std::stringstream file;
  // Reads the file as it is on disk, without decryption, so a password in plain text would be
  // found.
  file << std::ifstream(stored.path()).rdbuf();
  EXPECT_EQ(file.str().find("hunter2"), std::string::npos) << file.str();
  EXPECT_NE(file.str().find("enc1:"), std::string::npos) << file.str();
  EXPECT_EQ(ui::testing::RunSync(LoadLandingProxies(secure)).value(), store);
  // Goes through prefs() and not secure() to put a text under the key that has the "enc1:" mark
  // but cannot be read.
  ASSERT_TRUE(
      ui::testing::Wait(stored.prefs().setString(SetupAction::kLandingProxyKey, "enc1:broken")).value_or(false));
  EXPECT_EQ(ui::testing::RunSync(LoadLandingProxies(secure)).value(), LandingProxyStore{});
}

}  // namespace
}  // namespace zelk::app::landing
