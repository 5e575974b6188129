// The notice centre as a user reads it, in a window on the virtual display over the tests' own
// panel of both kinds: the shown notices as closed cards (a hidden one left out, one without a
// title under the centre's name, one without a date without it), a Markdown notice opened with
// its heading, list and bold text, an HTML one opened beside it, a refresh that closes every
// card, and a second refresh within 2 s refused. Pictures are kept under shots/.
#include <gtest/gtest.h>

#include "app/common/richhtml/notice_content.h"
#include "app/pages/account/notice_page.h"
#include "app/panel/notice_client.h"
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

// Each row gives a content, whether it counts as Markdown and the HTML expected from it. Near
// misses sit among the rows: "an *emphasis* here" is Markdown but "a * b", with spaces round the
// star, is not, and a list inside a div makes the whole text Markdown.
TEST(NoticeContentTest, MarkdownMarksDecideTheKind) {
  const struct {
    const char* content;
    bool markdown;
    const char* html;  // none: Markdown's own output
  } cases[] = {
      {"Hello **world**", true, nullptr},
      {"<p>Hello</p>", false, "<p>Hello</p>"},
      {"Hello world", false, "<p>Hello world</p>"},
      {"   ", false, "<p>   </p>"},
      {"<div>\n- item\n</div>", true, nullptr},
      {"an *emphasis* here", true, nullptr},
      {"a * b", false, "<p>a * b</p>"},
      {"Fish & chips", false, "<p>Fish & chips</p>"},
      {"1. first", true, nullptr},
      {"---", true, nullptr},
      {"> said", true, nullptr},
      {"| a | b |", true, nullptr},
      {"use `code`", true, nullptr},
  };
  for (const auto& c : cases) {
    // Names the row's content in a failure message, as all rows share the same expectations.
    SCOPED_TRACE(c.content);
    EXPECT_EQ(richhtml::isNoticeMarkdown(c.content), c.markdown);
    // Rows with a null html check the kind alone.
    if (c.html) EXPECT_EQ(richhtml::noticeContentToHtml(c.content), c.html);
  }
  // Looks for the one element that matters, so the rest of the Markdown output may vary.
  EXPECT_NE(richhtml::noticeContentToHtml("Hello **world**").find("<strong>world</strong>"), std::string::npos);
}

// Signs in to the test panel and sets up a client and a modal host for the page to open in. It
// runs once for each panel kind.
class NoticeWindowTest : public pages::testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    window_->set_default_size(680, 900);
    // Four rows, each for one case: 1 is complete with Markdown content, 2 has no title and HTML
    // content, 3 is hidden, 4 has no date. Three of them should reach the page.
    const ui::Json rows = ui::Json::parse(
        R"j([{"id":1,"title":"Maintenance","show":1,"created_at":1700000000,)j"
        R"j("content":"# Tonight\n\n- node a\n- node b\n\n**Be ready** and see [the status](https://status.example/)"},)j"
        R"({"id":2,"show":1,"created_at":1700086400,"content":"<p>Plain <b>HTML</b> notice</p>"},)"
        R"({"id":3,"title":"Hidden","show":0,"content":"x","created_at":1700000500},)"
        R"({"id":4,"title":"Plain","show":1,"content":"Hello world"}])");
    {
      // The panel's data is changed under its mutex, and the block ends before the sign-in below
      // so the lock is free again by then.
      std::lock_guard lock(panel_->mu);
      panel_->notices = rows;
      panel_->announcements = ui::Json::array();
      for (auto r : rows) {
        // The second list carries the flag as a boolean, 1 becoming true and 0 false, so the two
        // lists cover both forms Fetch accepts. The loop works on a copy of each row and leaves
        // the originals numeric.
        r["show"] = r["show"] == 1;
        panel_->announcements.push_back(r);
      }
    }
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
    auto signedIn =
        RunSync(account_->signIn({.email = "user@example.com", .password = "secret-1"}), std::chrono::seconds(60))
            .value();
    ASSERT_TRUE(signedIn) << signedIn.error().Message();
    // Built only after the sign-in, from the signed-in account's api.
    client_ = std::make_unique<NoticeClient>(account_->api());
    host_ = std::make_unique<widgets::ModalHost>(*Gtk::make_managed<Gtk::Box>());
    Show(*host_);
  }
  void TearDown() override {
    // The order matters: the window lets go of the host, then the host goes with the page in it,
    // and only then the client, to which the page holds a reference.
    window_->unset_child();
    host_.reset();
    client_.reset();
    PageWindowTest::TearDown();
  }
  // Ends the names of the pictures, so the runs for the two panels do not overwrite each other's.
  const char* Kind() const { return Ppanel() ? "ppanel" : "v2board"; }
  std::unique_ptr<NoticeClient> client_;
  std::unique_ptr<widgets::ModalHost> host_;
  std::vector<std::string> messages_;
  // Counts the calls of the refreshNotices hook.
  int renewed_ = 0;
};

// Follows one visit: the closed cards, a Markdown card opened, an HTML card opened beside it, an
// accepted refresh and a refused one. The steps build on each other, so their order cannot be
// changed.
TEST_P(NoticeWindowTest, NoticesOpenOneByOneAndRefreshesAreSpaced) {
  openNoticePage(host_->page(), *client_,
                 {.showMessage = [this](const std::string& m) { messages_.push_back(m); },
                  .refreshNotices = [this]() -> ui::Task<void> {
                    // The hook has to force the client itself, because Fetch asks for the cached
                    // rows once a hook is set.
                    ++renewed_;
                    (void)co_await client_->fetchNotices(true);
                  }});
  NoticePage* page = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        page = Find<NoticePage>(*host_);
        // loading() is also false under an error or an empty list; a header at 0 proves that cards
        // were painted.
        return page && !page->loading() && page->headerOf(0);
      },
      30000));
  Pump(400);
  // Asserted, since the indexes used below rely on there being three.
  ASSERT_EQ(page->notices().size(), 3u) << "the hidden notice is left out";
  auto texts = ShownTexts(*page);
  EXPECT_TRUE(Shows(texts, "Maintenance"));
  EXPECT_TRUE(Shows(texts, "Notice center")) << "a notice without a title";
  EXPECT_TRUE(Shows(texts, "Plain"));
  EXPECT_FALSE(Shows(texts, "Hidden"));
  EXPECT_TRUE(Shows(texts, "Click to view details"));
  // A time of 0 would be printed as this date, so its absence shows that the missing date was
  // skipped.
  EXPECT_FALSE(Shows(texts, "1970-01-01")) << "a notice without a date shows none";
  EXPECT_FALSE(Shows(texts, "Tonight")) << "closed at first";
  (void)Draw(*host_, std::string("notices-closed-") + Kind());
  // Opened: the Markdown notice's heading, list and bold text, and the HTML one.
  auto at = [&](int64_t id) {
    // Finds a notice by its id, so the test does not rely on the order the panel sends.
    for (size_t i = 0; i < page->notices().size(); ++i) {
      if (page->notices()[i].value("id", int64_t{0}) == id) return i;
    }
    // Stands for not found; it is above 2, so the ASSERT_LT checks below stop the test.
    return size_t{99};
  };
  const size_t markdown = at(1), html = at(2);
  ASSERT_LT(markdown, 3u);
  ASSERT_LT(html, 3u);
  PressOn(*page->headerOf(markdown));
  ASSERT_TRUE(WaitUntil([&] { return page->expanded(markdown) && Shows(ShownTexts(*page), "Tonight"); }, 30000));
  // Opening the first card rebuilt all of them, so this header is a new widget that must be mapped
  // and have a width before it can be pressed.
  ASSERT_TRUE(WaitUntil([&] {
    return page->headerOf(html) && page->headerOf(html)->get_mapped() && page->headerOf(html)->get_width() > 0;
  }));
  Pump(300);
  PressOn(*page->headerOf(html));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto t = ShownTexts(*page);
        return page->expanded(html) &&
               std::ranges::any_of(t, [](const std::string& s) { return s.find("HTML") != std::string::npos; });
      },
      30000));
  Pump(400);
  texts = ShownTexts(*page);
  // The first card's text must still be there after the second was opened.
  EXPECT_TRUE(std::ranges::any_of(texts, [](const std::string& s) { return s.find("node a") != std::string::npos; }));
  EXPECT_TRUE(std::ranges::any_of(texts, [](const std::string& s) { return s.find("Be ready") != std::string::npos; }));
  (void)Draw(*host_, std::string("notices-open-") + Kind());
  // A refresh closes every card; a second one within 2 s is refused.
  ui::Spawn(page->refresh());
  // refreshing() alone could be false before the load has begun; the closed cards show that the
  // new rows were taken over.
  ASSERT_TRUE(
      WaitUntil([&] { return !page->refreshing() && !page->expanded(markdown) && !page->expanded(html); }, 30000));
  EXPECT_EQ(renewed_, 1) << "the dashboard's notices are renewed first";
  // Must come within 2 s of the start of the previous refresh, as the limit counts from there.
  ui::Spawn(page->refresh());
  ASSERT_TRUE(
      WaitUntil([&] { return std::ranges::find(messages_, "Do not refresh frequently") != messages_.end(); }, 30000));
  // Still one, because a refused refresh returns before it reaches the hook.
  EXPECT_EQ(renewed_, 1);
}

INSTANTIATE_TEST_SUITE_P(BothPanels, NoticeWindowTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           // Names each run after its panel, so a failure shows which kind it was.
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app::account
