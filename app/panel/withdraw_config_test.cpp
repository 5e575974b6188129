/*
 * Checks the withdrawal settings at two levels. WithdrawCompat feeds site configurations straight
 * to withdrawCompatFromSiteConfig, without a panel. WithdrawConfigTest runs fetchWithdrawConfig
 * against the test panel, once for each panel kind, before login, after it and with a token the
 * panel refuses.
 */
#include "app/panel/withdraw_config.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/l10n/l10n.h"
#include "app/panel/panel_fixture.h"

namespace zelk::app {
namespace {

using testing::PanelSessionTest;
using testing::TestPanel;
using ui::Json;
using ui::testing::RunSync;

TEST(WithdrawCompat, TheMethodsComeFromTheLastPlaceThatListsThem) {
  struct Case {
    const char* site;
    Json methods;
    const char* symbol;
  };
  // The first case has an empty list, which must not count as found. The one with texts in place
  // of "invite" and "currency" must read them as missing instead of failing, and a null symbol
  // must become an empty text.
  const Case cases[] = {
      {R"({"withdraw_methods":[],"withdraw":{"methods":["M"]}})", {"M"}, ""},
      {R"({"invite":{"withdraw_methods":{"K1":1,"K2":2}}})", {"K1", "K2"}, ""},
      // A list replaces the keys of an object; a later object does not replace a list.
      {R"({"invite":{"withdraw_methods":{"K1":1}},"commission":{"withdraw_methods":["L"]},"withdraw":{"list":{"K9":1}}})",
       {"L"},
       ""},
      // "methods" is read first; a null one hands over to "list".
      {R"({"withdraw":{"methods":null,"list":["A"],"withdraw_methods":["B"]},"currency":{"currency_symbol":"$"}})",
       {"A"},
       "$"},
      {R"({"withdraw_methods":["X"],"invite":"not an object","currency":"not an object"})", {"X"}, ""},
      {R"({"currency":{"currency_symbol":null}})", Json::array(), ""},
  };
  for (const auto& c : cases) {
    Json got = davive::withdrawCompatFromSiteConfig(Json::parse(c.site));
    EXPECT_EQ(got["withdraw_methods"], c.methods) << c.site;
    EXPECT_EQ(got["currency_symbol"], c.symbol) << c.site;
  }
}

class WithdrawConfigTest : public PanelSessionTest {};

TEST_P(WithdrawConfigTest, TheSettingsCarryThePanelsCurrencySymbol) {
  const auto& l10n = AppLocalizations::of();
  // Must run before Login, since it expects the refusal given without a token.
  auto before = RunSync(fetchWithdrawConfig(*api_, *davive_)).value();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), l10n.notLoggedInCannotGetWithdrawConfig());
  {
    // The inner block releases panel_->mu before Login and the next fetch turn to the panel.
    std::lock_guard lock(panel_->mu);
    panel_->currencySymbol = "€";
  }
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  auto config = RunSync(fetchWithdrawConfig(*api_, *davive_)).value();
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ((*config)["currency_symbol"], "€");
  // Only v2board passes its data through unchanged, so the methods and the request header are
  // checked for that kind alone.
  if (!Ppanel()) {
    EXPECT_EQ((*config)["withdraw_methods"], Json({"Alipay", "USDT"})) << "v2board's data as the panel sent it";
    EXPECT_EQ(testing::HeaderOf(panel_->lastTo("/user/comm/config"), "Content-Type"),
              "application/x-www-form-urlencoded");
    // A session the panel no longer knows: its message.
    {
      std::lock_guard lock(panel_->mu);
      panel_->validToken = "revoked";
    }
    // The client still has its token here, so the request is sent and the refusal comes from the
    // panel. Its own message must reach the caller instead of the general failure text.
    auto refused = RunSync(fetchWithdrawConfig(*api_, *davive_)).value();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "未登录");
  }
}

INSTANTIATE_TEST_SUITE_P(BothPanels, WithdrawConfigTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names, and
                           // they must differ from each other.
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app
