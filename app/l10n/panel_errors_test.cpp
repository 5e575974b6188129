/*
 * Runs sample texts through the two recognisers of panel replies. The fixed Chinese phrases match
 * anywhere in a text, and so does the wording of the catalogue in use; the false cases show that
 * letter case counts and that an empty text matches nothing.
 */
#include "app/l10n/panel_errors.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

TEST(PanelErrors, PendingOrdersAreRecognisedInChineseAndInTheCatalogueLanguage) {
  struct Case {
    const char* text;
    bool pending;
  } cases[] = {
      {"您有未付款的订单，请先支付或取消", true},
      {"订单开通中，请稍后", true},
      {"You have an order that is Unpaid", true},
      {"Opening service, please wait", true},
      {"unpaid order", false},  // the catalogue text as it is written
      {"opening service", false},
      {"订单已完成", false},
      {"Paid", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(messageIndicatesPendingOrder(c.text), c.pending) << c.text;
}

// A typed failure whose text form is its own.
class PanelFailure : public ui::ErrorRecord {
 public:
  // The recogniser sees an error through its text form alone, so this record can hand it any
  // wording, such as one wrapped in "HelperException(...)" or an empty one.
  explicit PanelFailure(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

TEST(PanelErrors, AMissingPlanIsReadFromTheErrorsTextForm) {
  struct Case {
    ui::Error error;
    bool missing;
  } cases[] = {
      {ui::Error::State("订阅计划不存在"), true},
      {ui::Error::Io("request failed: 该订阅计划不存在或已下架"), true},
      {ui::Error::Of(PanelFailure("HelperException(400, Subscription plan does not exist, null)")), true},
      {ui::Error::Argument("Subscription plan does not exist"), true},
      {ui::Error::State("subscription plan does not exist"), false},
      {ui::Error::State("订阅计划已过期"), false},
      {ui::Error::Of(PanelFailure("")), false},
  };
  // The text is printed on a mismatch, because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(isSubscriptionPlanNotExistError(c.error), c.missing) << c.error.Text();
}

}  // namespace
}  // namespace zelk::app
