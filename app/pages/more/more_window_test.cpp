// The More page as a user goes through it, in a window on the virtual display: the service's
// banner (one of two has a picture) over its groups of links (only the links the document
// marks, a group without one left out), a link opened by a press and one the desktop cannot
// open reported, a second refresh within a second refused, and an empty More location that
// shows the banner with the hint. Pictures come from a local HTTP server through the image
// cache; they are kept under shots/.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <gtkmm/flowbox.h>

#include "app/common/crypto/crypto.h"
#include "app/http/http_client.h"
#include "app/http/test_server.h"
#include "app/image_cache/file_cache.h"
#include "app/pages/more/more_page.h"
#include "app/providers/remote_state.h"
#include "app/widgets/testing/frame_testing.h"

// Last: it brings Xlib's macros.
#include "app/pages/page_window_testing.h"

namespace zelk::app::more {
namespace {

namespace fs = std::filesystem;
using app::testing::ComesToRest;
using app::testing::Pump;
using app::testing::TestHttpServer;
using pages::testing::Draw;
using pages::testing::ShownTexts;
using pages::testing::Shows;
using pages::testing::WaitUntil;

// 120 x 48 pixels, all red.
constexpr const char* kRedPng =
    "iVBORw0KGgoAAAANSUhEUgAAAHgAAAAwCAIAAABVDSmEAAAAW0lEQVR42u3QMQ0AAAgDsCmZf1GIwQUHaVIFzbQciALRohEtWrQF0aIRLVq0BdGiES"
    "1aNKJFI1q0aESLRrRo0YgWjWjRohEtGtGiRSNaNKJFi0a0aESLFo3oDxZnn51pee8NWgAAAABJRU5ErkJggg==";

TEST(MoreGridTest, ColumnsFollowTheWidth) {
  for (auto [width, columns] :
       {std::pair{1201.0, 8}, {1200.0, 7}, {901.0, 7}, {601.0, 5}, {381.0, 4}, {380.0, 3}, {0.0, 3}}) {
    EXPECT_EQ(moreGridColumns(width), columns) << width;
  }
}

class MoreWindowTest : public pages::testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    window_->set_default_size(680, 800);
    dir_ = fs::temp_directory_path() / ("more-page-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    http_.SetProxyCallback([](const HttpRequest&) { return std::string("DIRECT"); });
    images_ = std::make_unique<ui::ImageFileCache>((dir_ / "images").string(), http_);
    remote_ = std::make_shared<std::optional<RemoteConfig>>(RemoteConfig{});
    (*remote_)->document =
        ui::Json{{"More", "https://links.example/more.json"},
                 {"Carousel",
                  {{{"Carouselimages", server_.url("/red.png")}, {"Carouseladdress", "https://a.example"}},
                   {{"Carouselimages", ""}, {"Carouseladdress", "https://b.example"}}}}};
    auto remote = remote_;
    container_ = std::make_unique<ui::store::Container>(std::vector{
        ui::store::OverrideWithValue(remoteConfigSourceProvider, RemoteConfigSource([remote] { return *remote; }))});
  }
  void TearDown() override {
    window_->unset_child();
    container_.reset();
    images_.reset();
    fs::remove_all(dir_);
    PageWindowTest::TearDown();
  }
  MorePage& Open() {
    MoreLinks links;
    links.fetchConfig = [this](std::string location) -> ui::Task<std::optional<MoreLinkConfig>> {
      ++fetches_;
      locations_.push_back(location);
      auto config = MoreLinkConfig::fromJson(document_);
      co_return config ? std::optional<MoreLinkConfig>(*config) : std::nullopt;
    };
    links.images = images_.get();
    links.openUrl = [this](const std::string& url) {
      if (url.starts_with("nowhere:")) return false;
      opened_.push_back(url);
      return true;
    };
    links.showMessage = [this](const std::string& m) { messages_.push_back(m); };
    page_ = Gtk::make_managed<MorePage>(*container_, std::move(links));
    Show(*page_);
    EXPECT_TRUE(WaitUntil([&] { return !page_->loading(); }, 30000));
    Pump(400);
    return *page_;
  }

  fs::path dir_;
  HttpClient http_;
  TestHttpServer server_{[](const std::string& head) -> std::optional<std::string> {
    if (head.starts_with("GET /red.png ")) {
      return TestHttpServer::Reply(200, ui::Base64Decode(kRedPng).value(),
                                   "Content-Type: image/png\r\nCache-Control: max-age=3600\r\n");
    }
    return TestHttpServer::Reply(404, "missing");
  }};
  std::unique_ptr<ui::ImageFileCache> images_;
  std::shared_ptr<std::optional<RemoteConfig>> remote_;
  std::unique_ptr<ui::store::Container> container_;
  MorePage* page_ = nullptr;
  ui::Json document_ =
      ui::Json::parse(R"({"groups":[)"
                      R"({"name":"Tools","list":[)"
                      R"({"text":"Speed test","icon":"ICON","link":"https://speed.example","needConnected":true},)"
                      R"({"text":"Status","icon":"","link":"https://status.example","needConnected":true},)"
                      R"({"text":"Elsewhere","icon":"","link":"nowhere:x","needConnected":true},)"
                      R"({"text":"Unmarked","icon":"","link":"https://u.example","needConnected":false}]},)"
                      R"({"name":"Quiet","list":[{"text":"Plain","icon":"","link":"https://p.example"}]}]})");
  int fetches_ = 0;
  std::vector<std::string> locations_, opened_, messages_;
};

TEST_P(MoreWindowTest, BannersAndMarkedLinksShowAndOpen) {
  document_["groups"][0]["list"][0]["icon"] = server_.url("/red.png");
  MorePage& page = Open();
  EXPECT_EQ(locations_, std::vector<std::string>{"https://links.example/more.json"});
  EXPECT_EQ(page.bannerCount(), 1u) << "the banner without a picture is left out";
  ASSERT_TRUE(page.tileOf("Speed test"));
  ASSERT_TRUE(page.tileOf("Status"));
  EXPECT_FALSE(page.tileOf("Unmarked"));
  EXPECT_FALSE(page.tileOf("Plain"));
  auto texts = ShownTexts(page);
  EXPECT_TRUE(Shows(texts, "Tools"));
  EXPECT_TRUE(Shows(texts, "3")) << "the links shown";
  EXPECT_FALSE(Shows(texts, "Quiet")) << "a group without a marked link takes no space";
  EXPECT_EQ(page.columns(), 5) << "648 wide";
  Pump(600);  // the tile's picture
  (void)Draw(page, "more-page");
  PressOn(*page.tileOf("Status"));
  ASSERT_TRUE(WaitUntil([&] { return !opened_.empty(); }));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://status.example"});
  PressOn(*page.tileOf("Elsewhere"));
  ASSERT_TRUE(WaitUntil([&] { return std::ranges::find(messages_, "Unable to open link") != messages_.end(); }));
  // Two refreshes within a second: the second only says so.
  PressOn(*page.refreshButton());
  ASSERT_TRUE(WaitUntil([&] { return fetches_ == 2 && !page.loading(); }, 30000));
  PressOn(*page.refreshButton());
  ASSERT_TRUE(WaitUntil(
      [&] { return std::ranges::find(messages_, "Refresh too frequent, please try again later") != messages_.end(); }));
  EXPECT_EQ(fetches_, 2);
}

TEST_P(MoreWindowTest, WithoutAMoreLocationTheBannerShowsWithTheHint) {
  (*remote_)->document["More"] = "";
  MorePage& page = Open();
  EXPECT_EQ(fetches_, 0) << "nothing to fetch";
  EXPECT_EQ(page.bannerCount(), 1u);
  EXPECT_TRUE(Shows(ShownTexts(page), "No more links configured"));
  Pump(400);
  (void)Draw(page, "more-page-hint");
}

// The grids take the columns of the page's width as the window is resized, and a page that
// stands still draws no frames (its layout work is done when the width changes, not each frame).
TEST_P(MoreWindowTest, TheGridsFollowTheWidthAndAStillPageDrawsNoFrames) {
  (*remote_)->document.erase("Carousel");  // no banner: nothing on the page moves by itself
  MorePage& page = Open();
  ASSERT_TRUE(page.tileOf("Status"));
  EXPECT_EQ(page.columns(), 5) << "648 wide";
  auto* grid = dynamic_cast<Gtk::FlowBox*>(page.tileOf("Status")->get_parent()->get_parent());
  ASSERT_TRUE(grid);
  EXPECT_TRUE(ComesToRest(GTK_WIDGET(window_->gobj()))) << "frames drawn while nothing changes";
  for (auto [width, columns] : {std::pair{1000, 7}, {560, 4}, {680, 5}}) {
    window_->set_default_size(width, 800);
    EXPECT_TRUE(WaitUntil([&] { return page.get_width() == width && page.columns() == columns; }))
        << width << " asked, " << page.get_width() << " given";
    EXPECT_EQ(grid->get_max_children_per_line(), static_cast<guint>(columns)) << width;
    EXPECT_EQ(grid->get_min_children_per_line(), static_cast<guint>(columns)) << width;
  }
  EXPECT_TRUE(ComesToRest(GTK_WIDGET(window_->gobj()))) << "frames drawn after the resizes";
  (void)Draw(page, "more-page-resized");
}

// The page reads no panel: one kind of the window fixture is enough.
INSTANTIATE_TEST_SUITE_P(Desktop, MoreWindowTest, ::testing::Values(app::testing::TestPanel::Kind::v2board),
                         [](const auto&) { return "window"; });

}  // namespace
}  // namespace zelk::app::more
