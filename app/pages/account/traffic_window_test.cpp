// The traffic detail as a user reads it, in a window on the virtual display over the tests' own
// panel of both kinds: a card per day with its multiplier and the bytes up, down and in all
// (ppanel's newest first), and the empty list's text. Pictures are kept under shots/.
#include <gtest/gtest.h>

#include "app/pages/account/traffic_detail_page.h"
#include "app/widgets/modal/modal_host.h"

#include "app/pages/account/account_testing.h"

// Last: it brings Xlib's macros.
#include "app/pages/page_window_testing.h"

namespace zelk::app::account {
namespace {

using account::testing::Find;
using app::testing::Pump;
using app::testing::TestPanel;
using pages::testing::Draw;
using pages::testing::ShownTexts;
using pages::testing::Shows;
using pages::testing::WaitUntil;
using ui::testing::RunSync;

TEST(TrafficTextTest, BytesAndDates) {
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {{1023, "1023 B"},     {1024, "1.00 KB"},          {1048575, "1024.00 KB"},
               {1048576, "1.00 MB"}, {1073741823, "1024.00 MB"}, {1073741824, "1.00 GB"}};
  for (const auto& c : cases) EXPECT_EQ(formatTrafficBytes(c.n), c.text) << c.n;
  EXPECT_EQ(formatTrafficDate(1'700'000'000), formatTrafficDate(1'700'000'000'000));
  EXPECT_EQ(formatTrafficDate(1'700'000'000).size(), 10u);
}

class TrafficWindowTest : public pages::testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
    auto signedIn =
        RunSync(account_->signIn({.email = "user@example.com", .password = "secret-1"}), std::chrono::seconds(60))
            .value();
    ASSERT_TRUE(signedIn) << signedIn.error().Message();
    host_ = std::make_unique<widgets::ModalHost>(*Gtk::make_managed<Gtk::Box>());
    Show(*host_);
  }
  void TearDown() override {
    window_->unset_child();
    host_.reset();
    PageWindowTest::TearDown();
  }
  TrafficDetailPage& Open() {
    openTrafficDetail(host_->page(), *account_);
    TrafficDetailPage* page = nullptr;
    EXPECT_TRUE(WaitUntil(
        [&] {
          page = Find<TrafficDetailPage>(*host_);
          return page && !page->loading();
        },
        30000));
    Pump(400);
    return *page;
  }
  const char* Kind() const { return Ppanel() ? "ppanel" : "v2board"; }
  std::unique_ptr<widgets::ModalHost> host_;
};

TEST_P(TrafficWindowTest, EachDayShowsItsMultiplierAndBytes) {
  TrafficDetailPage& page = Open();
  ASSERT_FALSE(page.error()) << *page.error();
  ASSERT_EQ(page.logs().size(), 2u);
  EXPECT_EQ(page.logs()[0].recordAt, 1700000000) << "newest first";
  const auto texts = ShownTexts(page);
  EXPECT_TRUE(Shows(texts, "Magnification:1.5x"));
  EXPECT_TRUE(Shows(texts, "1.00 KB"));
  EXPECT_TRUE(Shows(texts, "1.00 MB"));
  EXPECT_TRUE(Shows(texts, "1.00 MB")) << "the total";
  EXPECT_TRUE(Shows(texts, "1023 B"));
  EXPECT_TRUE(Shows(texts, formatTrafficDate(1700000000)));
  (void)Draw(*host_, std::string("traffic-detail-") + Kind());
}

TEST_P(TrafficWindowTest, NoRecordsSayWhyOnEitherKind) {
  {
    std::lock_guard lock(panel_->mu);
    panel_->support.trafficLogs = ui::Json::array();
  }
  TrafficDetailPage& page = Open();
  // v2board's empty list is no records; ppanel's empty rows are its failure.
  if (Ppanel()) {
    ASSERT_TRUE(page.error());
    EXPECT_EQ(*page.error(), "Failed to get traffic log");
  } else {
    EXPECT_FALSE(page.error());
    EXPECT_TRUE(Shows(ShownTexts(page), "No traffic record"));
  }
}

INSTANTIATE_TEST_SUITE_P(BothPanels, TrafficWindowTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app::account
