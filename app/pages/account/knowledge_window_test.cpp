// The knowledge base as a user reads it, in a window on the virtual display over the tests' own
// panel of both kinds: the center's categories and rows, an article with headings, lists, a
// link, an image and a table (its picture checked for the image's red), and hostile articles
// (script, handlers, a javascript: link, 10 MB, 10,000 nested elements) that run nothing and
// keep the page responsive. Pictures are kept under shots/.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/common/crypto/crypto.h"
#include "app/http/http_client.h"
#include "app/image_cache/file_cache.h"
#include "app/pages/account/knowledge_pages.h"
#include "app/providers/config_state.h"
#include "app/widgets/modal/modal_host.h"

#include "app/pages/account/account_testing.h"

// Last: it brings Xlib's macros.
#include "app/pages/page_window_testing.h"

namespace zelk::app::account {
namespace {

namespace fs = std::filesystem;
using account::testing::ButtonNamed;
using account::testing::Find;
using app::testing::Pump;
using app::testing::TestHttpServer;
using app::testing::TestPanel;
using pages::testing::Draw;
using pages::testing::ShownTexts;
using pages::testing::Shows;
using pages::testing::WaitUntil;
using ui::testing::RunSync;

// 120 x 48 pixels, all rgb(220,30,30).
constexpr const char* kRedPng =
    "iVBORw0KGgoAAAANSUhEUgAAAHgAAAAwCAIAAABVDSmEAAAAW0lEQVR42u3QMQ0AAAgDsCmZf1GIwQUHaVIFzbQciALRohEtWrQF0aIRLVq0BdGiES"
    "1aNKJFI1q0aESLRrRo0YgWjWjRohEtGtGiRSNaNKJFi0a0aESLFo3oDxZnn51pee8NWgAAAABJRU5ErkJggg==";

// Every label below the widget whose markup holds a link.
void LinkLabels(Gtk::Widget& root, std::vector<Gtk::Label*>& out) {
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) {
    // Requiring markup leaves out labels that merely show the text "<a href". A label is counted
    // once however many links it holds.
    if (auto* l = dynamic_cast<Gtk::Label*>(c);
        l && l->get_use_markup() && l->get_label().raw().find("<a href") != std::string::npos) {
      out.push_back(l);
    }
    LinkLabels(*c, out);
  }
}

// As a tap on the label's link does: the label's link signal with the address.
bool TapLink(Gtk::Label& label, const std::string& url) {
  // The signal's return value arrives through the last argument. True means a handler took the
  // link, which stops GTK's default handler from opening the address itself.
  gboolean handled = FALSE;
  g_signal_emit_by_name(label.gobj(), "activate-link", url.c_str(), &handled);
  return handled;
}

class KnowledgeWindowTest : public pages::testing::PageWindowTest {
 protected:
  // The image cache and the sign-in come before the host is shown, as the pages opened later use
  // both.
  void SetUp() override {
    PageWindowTest::SetUp();
    window_->set_default_size(680, 760);
    // The process id keeps test processes running side by side out of each other's image cache.
    dir_ = fs::temp_directory_path() / ("knowledge-window-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    images_server_ = std::make_unique<TestHttpServer>([](const std::string& request) -> std::optional<std::string> {
      if (app::testing::RequestTarget(request) != "/red.png") return TestHttpServer::Reply(404, "");
      return TestHttpServer::Reply(200, ui::Base64Decode(kRedPng).value(), "Content-Type: image/png\r\n");
    });
    // Image requests go straight to the local server, whatever proxy the machine has set.
    http_.SetProxyCallback([](const HttpRequest&) { return std::string("DIRECT"); });
    images_ = std::make_unique<ui::ImageFileCache>((dir_ / "images").string(), http_);
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
    auto signedIn =
        RunSync(account_->signIn({.email = "user@example.com", .password = "secret-1"}), std::chrono::seconds(60))
            .value();
    ASSERT_TRUE(signedIn) << signedIn.error().Message();
    // Set before any page is opened, because the pages read the locale from this store when they
    // fetch.
    store_.notifier(appSettingProvider).update([](const AppSettingProps& s) {
      AppSettingProps next = s;
      next.locale = "en_US";
      return next;
    });
    host_ = std::make_unique<widgets::ModalHost>(*Gtk::make_managed<Gtk::Box>());
    Show(*host_);
  }
  // The order matters: the window lets go of the host first, then the host goes with its pages,
  // which hold a plain pointer to the image cache, then the cache. The directory is deleted last,
  // when nothing uses it.
  void TearDown() override {
    window_->unset_child();
    host_.reset();
    images_.reset();
    PageWindowTest::TearDown();
    fs::remove_all(dir_);
  }
  KnowledgeLinks Links() {
    // Fixed at three hours past 1,700,000,000 s. An article updated at that second has an elapsed
    // time of 10,800,000 ms, which formatKnowledgeAge turns into "3 hours ago" on any day the test
    // runs.
    return {.nowMillis = [] { return int64_t{1'700'000'000'000} + 3 * 3'600'000; },
            .openUrl =
                [this](const std::string& url) {
                  // Records the address instead of opening it, and reports success so that the
                  // page counts it.
                  opened_.push_back(url);
                  return true;
                },
            .images = images_.get()};
  }
  KnowledgeCenterPage& OpenCenter() {
    openKnowledgeCenter(host_->page(), store_, *account_, Links());
    EXPECT_TRUE(WaitUntil(
        [&] {
          // Searched again at each poll, since the page may not be in the tree yet when the wait
          // begins.
          auto* c = Find<KnowledgeCenterPage>(*host_);
          return c && !c->loading();
        },
        30000));
    Pump(400);  // the sheet's slide
    return *Find<KnowledgeCenterPage>(*host_);
  }
  KnowledgeDetailPage& OpenArticle(KnowledgeCenterPage& center, int64_t id) {
    Gtk::Button* row = center.rowOf(id);
    EXPECT_TRUE(row);
    if (row) PressOn(*row);
    KnowledgeDetailPage* page = nullptr;
    EXPECT_TRUE(WaitUntil(
        [&] {
          page = Find<KnowledgeDetailPage>(*host_);
          // The end of loading only means that the reply is in; the view reads the body after that
          // and reports ready() separately, so both are awaited.
          return page && !page->loading() && page->view() && page->view()->ready();
        },
        60000));
    Pump(400);
    return *page;
  }
  // Call it before OpenCenter: the center lists what the panel holds at the time of its fetch.
  void Article(int64_t id, const std::string& title, const std::string& body) {
    std::lock_guard lock(panel_->mu);
    panel_->support.articles.push_back(
        {{"id", id}, {"category", "Hostile"}, {"title", title}, {"body", body}, {"updated_at", 1700000000}});
  }
  const char* Kind() const { return Ppanel() ? "ppanel" : "v2board"; }

  fs::path dir_;
  HttpClient http_;
  std::unique_ptr<TestHttpServer> images_server_;
  std::unique_ptr<ui::ImageFileCache> images_;
  std::unique_ptr<widgets::ModalHost> host_;
  std::vector<std::string> opened_;
};

TEST_P(KnowledgeWindowTest, AnArticleShowsItsHeadingsListsLinkImageAndTable) {
  {
    // The lock ends with this block, before the pages send requests that the panel has to answer.
    std::lock_guard lock(panel_->mu);
    panel_->support.articles[0]["body"] =
        "<h2>Getting started</h2><p>Read the <a href=\"https://example.com/guide\">guide</a> first.</p>"
        "<ul><li>Install the client</li><li>Sign in</li></ul><ol><li>Pick a node</li><li>Connect</li></ol>"
        "<img src=\"" +
        images_server_->url("/red.png") +
        "\" alt=\"red\">"
        "<table><tr><th>Plan</th><th>Traffic</th></tr><tr><td>Pro</td><td>100 GB</td></tr></table>";
  }
  KnowledgeCenterPage& center = OpenCenter();
  auto texts = ShownTexts(center);
  EXPECT_TRUE(Shows(texts, "Start"));
  EXPECT_TRUE(Shows(texts, "Billing"));
  EXPECT_TRUE(Shows(texts, "First steps"));
  EXPECT_TRUE(Shows(texts, "3 hours ago")) << "the age against the page's clock";
  (void)Draw(*host_, std::string("knowledge-center-") + Kind());
  KnowledgeDetailPage& article = OpenArticle(center, 1);
  // The image is fetched on its own after the text is ready, so it needs a separate wait before
  // the picture is taken.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto* image = Find<widgets::RichHtmlNetworkImage>(*article.view());
        return image && image->state() == widgets::RichHtmlNetworkImage::State::shown;
      },
      30000))
      << "the image loads";
  Pump(300);
  // List markers are part of the label text, so the second item of the ordered list is found as
  // "2. Connect".
  texts = ShownTexts(*article.view());
  EXPECT_TRUE(Shows(texts, "Getting started"));
  EXPECT_TRUE(Shows(texts, "• Install the client"));
  EXPECT_TRUE(Shows(texts, "2. Connect"));
  EXPECT_TRUE(Shows(texts, "Traffic"));
  EXPECT_TRUE(Shows(texts, "100 GB"));
  const auto pic = Draw(*host_, std::string("knowledge-article-") + Kind());
  // At full size the image covers 120 × 48 = 5,760 pixels. Asking for more than 2,000 leaves room
  // for scaling or a partly hidden image, and the tolerance of 12 for small colour differences.
  int red = 0;
  for (int y = 0; y < pic.height; ++y) {
    for (int x = 0; x < pic.width; ++x) red += pages::testing::Near(pic.rgb(x, y), {220, 30, 30}, 12);
  }
  EXPECT_GT(red, 2000) << "the image is drawn";
  std::vector<Gtk::Label*> links;
  LinkLabels(*article.view(), links);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(TapLink(*links[0], "https://example.com/guide"));
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/guide"}));
}

TEST_P(KnowledgeWindowTest, HostileArticlesRunNothingAndKeepThePageResponsive) {
  Article(10, "Scripted",
          "<p onclick=\"window.x=1\" onmouseover=\"steal()\">Visible text</p><script>document.title='pwned'</script>"
          "<p><a href=\"javascript:alert(1)\">click me</a> and <a href=\"JAVASCRIPT:alert(2)\">me</a></p>"
          "<iframe src=\"https://evil.example\"></iframe><img src=\"javascript:alert(3)\" alt=\"bad\" "
          "onerror=\"alert(4)\">");
  // None of the 10,000 elements is closed, so the text at the end sits at the full depth; reading
  // it back shows that the nesting neither ends the process nor loses the content.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  Article(11, "Nested", deep + "bottom of the well");
  Article(12, "Huge", "<p>" + std::string(10'000'000, 'x') + "</p>");  // 10 MB, under the client's reply cap
  KnowledgeCenterPage& center = OpenCenter();
  {
    KnowledgeDetailPage& scripted = OpenArticle(center, 10);
    auto texts = ShownTexts(*scripted.view());
    EXPECT_TRUE(Shows(texts, "Visible text"));
    // The script's source must not turn up as readable text either.
    for (const auto& t : texts) EXPECT_EQ(t.find("pwned"), std::string::npos) << t;
    std::vector<Gtk::Label*> links;
    LinkLabels(*scripted.view(), links);
    // Both links stand in one paragraph and share its label, hence one label for two addresses.
    ASSERT_EQ(links.size(), 1u);
    // True here means handled, not opened: the page takes the tap and refuses the scheme, so GTK's
    // default handler does not get the address. The upper-case form below checks that the
    // comparison ignores case.
    EXPECT_TRUE(TapLink(*links[0], "javascript:alert(1)")) << "the label leaves the link to the page";
    EXPECT_TRUE(TapLink(*links[0], "JAVASCRIPT:alert(2)"));
    EXPECT_TRUE(opened_.empty()) << "a javascript: link opens nothing";
    auto* image = Find<widgets::RichHtmlNetworkImage>(*scripted.view());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->state(), widgets::RichHtmlNetworkImage::State::failed) << "only web addresses are fetched";
    (void)Draw(*host_, std::string("knowledge-hostile-") + Kind());
    // The article's sheet has to be gone before the next row is pressed, as it lies over the
    // center.
    host_->dismissTop();
    ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }));
  }
  {
    KnowledgeDetailPage& nested = OpenArticle(center, 11);
    EXPECT_TRUE(Shows(ShownTexts(*nested.view()), "bottom of the well"));
    host_->dismissTop();
    ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }));
  }
  // The huge body is read off the main loop: the loop keeps turning while it loads.
  struct Ticks {
    // Times are in microseconds. longest keeps the widest gap seen between two ticks.
    gint64 last = g_get_monotonic_time(), longest = 0;
  } ticks;
  // The timer can fire only when the main loop turns, so a blocked loop shows up as a gap: 500 ms
  // of blocking gives about 500,000 instead of the usual 10,000.
  const guint tick = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Ticks*>(data);
        const gint64 now = g_get_monotonic_time();
        t->longest = std::max(t->longest, now - t->last);
        t->last = now;
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  // A reference, so the check at the end sees the value the timer has written by then.
  const gint64& longest = ticks.longest;
  Gtk::Button* hugeRow = center.rowOf(12);
  ASSERT_TRUE(hugeRow);
  PressOn(*hugeRow);
  KnowledgeDetailPage* probe = nullptr;
  // OpenArticle is not used here because it also waits for ready(), and the measurement has to
  // start between the reply and the reading of the content.
  ASSERT_TRUE(WaitUntil(
      [&] {
        probe = Find<KnowledgeDetailPage>(*host_);
        return probe && !probe->loading();
      },
      60000));
  // From the reply on (the client reads the reply before): the content is read and laid out.
  ticks.longest = 0;
  // Reset together with longest; otherwise the next tick would count time from before this point.
  ticks.last = g_get_monotonic_time();
  ASSERT_TRUE(probe->view());
  ASSERT_TRUE(WaitUntil([&] { return probe->view()->ready(); }, 60000));
  // The timer is still running, so the first layout and drawing after ready() are measured too.
  Pump(400);
  KnowledgeDetailPage& huge = *probe;
  // Removed before ticks goes out of scope, since the timer writes through a pointer to it.
  g_source_remove(tick);
  // The view shows only part of a body this large and says so.
  EXPECT_TRUE(huge.view()->truncated());
  EXPECT_LT(longest, 4'000'000) << "no stall of 4 s or more";
  std::cout << "longest main loop stall while the 10 MB article was read and laid out: " << longest / 1000 << " ms\n";
  (void)Draw(*host_, std::string("knowledge-huge-") + Kind());
}

// Each test runs once per panel kind, with the kind as the parameter.
INSTANTIATE_TEST_SUITE_P(BothPanels, KnowledgeWindowTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           // Names the runs after the panel instead of a bare index, so a failure
                           // shows which kind it belongs to.
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app::account
