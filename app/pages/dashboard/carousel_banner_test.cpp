// The banner strip in a real window on a virtual display, its pictures fetched from a local
// HTTP server through the image file cache and pressed through the X server as a mouse does:
// three banners (one picture missing) stand 145 high with three dots, a tap opens a banner's
// link and one without a link does nothing, a link that cannot be opened is reported, a drag
// moves the strip either way round and a held press keeps the timer from moving it, which it
// does by itself every 4 s, from the last banner to the first. A single banner in a narrow window is 100 high,
// without dots or timer. Pictures (light and dark) are kept under the build directory's shots/.
#include "app/pages/dashboard/carousel_banner.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>
#include <unistd.h>

#include <filesystem>

#include "app/common/crypto/crypto.h"
#include "app/http/http_client.h"
#include "app/http/test_server.h"
#include "app/image_cache/file_cache.h"
#include "app/l10n/l10n.h"
#include "app/pages/page_picture_testing.h"
#include "app/providers/app_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::dashboard {
namespace {

namespace fs = std::filesystem;
using namespace app::testing;

// 120 x 48 pixels, all rgb(220,30,30).
constexpr const char* kRedPng =
    "iVBORw0KGgoAAAANSUhEUgAAAHgAAAAwCAIAAABVDSmEAAAAW0lEQVR42u3QMQ0AAAgDsCmZf1GIwQUHaVIFzbQciALRohEtWrQF0aIRLVq0BdGiES"
    "1aNKJFI1q0aESLRrRo0YgWjWjRohEtGtGiRSNaNKJFi0a0aESLFo3oDxZnn51pee8NWgAAAABJRU5ErkJggg==";

class CarouselBannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    AppLocalizations::load("en");
    Theme(false);
    dir_ = fs::temp_directory_path() / ("carousel-banner-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    http_.SetProxyCallback([](const HttpRequest&) { return std::string("DIRECT"); });
    images_ = std::make_unique<ui::ImageFileCache>((dir_ / "images").string(), http_);
    links_.canOpen = [](const std::string& link) -> ui::Result<bool> {
      if (link.starts_with("broken:")) return ui::Fail(ui::Error::State("no such scheme handler"));
      return !link.starts_with("nowhere:");
    };
    links_.open = [this](const std::string& link) -> ui::Result<void> {
      opened_.push_back(link);
      return {};
    };
    links_.showError = [this](const std::string& text) { errors_.push_back(text); };
  }
  void TearDown() override {
    if (window_) window_->destroy();
    window_.reset();
    Pump(50);
    images_.reset();
    fs::remove_all(dir_);
    Theme(false);
  }
  static void Theme(bool dark) {
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    widgets::PublishTheme(widgets::ColorScheme::FromSeed(widgets::kDefaultSeed, colour::SchemeVariant::tonalSpot, dark),
                          1.0, context);
    g_object_unref(context);
  }
  CarouselBanner& Show(std::vector<BannerItem> items, int width, int intervalMs = CarouselBanner::kIntervalMs) {
    store_.notifier(viewSizeProvider).setValue({static_cast<double>(width), 600.0});
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(width, 220);
    auto* banner = Gtk::make_managed<CarouselBanner>(store_, *images_, std::move(items), links_, intervalMs);
    banner->set_valign(Gtk::Align::START);
    banner->set_margin(16);
    window_->set_child(*banner);
    window_->present();
    EXPECT_TRUE(WaitUntil([&] { return banner->get_width() == width - 32; }));
    Pump(100);
    return *banner;
  }
  std::string Url(const std::string& path) const { return server_.url(path); }
  void PressOn(Gtk::Widget& widget, int dx = 0) {
    graphene_rect_t r;
    ASSERT_TRUE(gtk_widget_compute_bounds(widget.gobj(), GTK_WIDGET(window_->gobj()), &r));
    XPointer pointer(window_->gobj());
    const int x = static_cast<int>(r.origin.x + r.size.width / 2), y = static_cast<int>(r.origin.y + r.size.height / 2);
    pointer.move(x, y, 50);
    pointer.button(1, true, 20);
    for (int step = 1; dx != 0 && step <= 8; ++step) pointer.move(x + dx * step / 8, y, 20);
    pointer.button(1, false, 150);
  }

  ui::store::Container store_;
  TestHttpServer server_{[](const std::string& head) -> std::optional<std::string> {
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    if (path.starts_with("/red")) {
      return TestHttpServer::Reply(200, ui::Base64Decode(kRedPng).value(),
                                   "Content-Type: image/png\r\nCache-Control: max-age=3600\r\n");
    }
    return TestHttpServer::Reply(404, "missing");
  }};
  fs::path dir_;
  HttpClient http_;
  std::unique_ptr<ui::ImageFileCache> images_;
  CarouselLinks links_;
  std::vector<std::string> opened_, errors_;
  std::unique_ptr<Gtk::Window> window_;
};

TEST(BannerItems, OnlyThoseWithAPictureInTheDocumentsOrder) {
  const ui::Json doc = ui::Json::parse(R"({"Carousel": [
      {"Carouselimages": "https://a.example/1.png", "Carouseladdress": "https://a.example"},
      {"Carouselimages": "", "Carouseladdress": "https://b.example"},
      {"Carouseladdress": "https://c.example"},
      "not an object",
      {"Carouselimages": "https://d.example/4.png"}]})");
  EXPECT_EQ(BannerItemsOf(doc), (std::vector<BannerItem>{{"https://a.example/1.png", "https://a.example"},
                                                         {"https://d.example/4.png", ""}}));
  EXPECT_TRUE(BannerItemsOf(ui::Json::object()).empty());
  EXPECT_TRUE(BannerItemsOf(ui::Json{{"Carousel", "none"}}).empty());
}

TEST_F(CarouselBannerTest, ThreeBannersOpenTheirLinksAndFollowADrag) {
  // The timer out of the way: a press and a drag alone move the strip here.
  CarouselBanner& banner = Show(
      {{Url("/red-1.png"), "https://example.com/first"}, {Url("/red-2.png"), ""}, {Url("/gone.png"), "nowhere:at-all"}},
      800, /*intervalMs=*/3'600'000);
  EXPECT_EQ(banner.bannerHeight(), CarouselBanner::kWideHeight);
  EXPECT_EQ(banner.page(0).get_height(), CarouselBanner::kWideHeight);
  ASSERT_TRUE(banner.dots().get_visible());
  int dots = 0;
  for (Gtk::Widget* d = banner.dots().get_first_child(); d; d = d->get_next_sibling()) ++dots;
  EXPECT_EQ(dots, 3);
  EXPECT_TRUE(banner.dots().get_first_child()->has_css_class("active"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return banner.imageState(0) == CarouselBanner::ImageState::shown &&
               banner.imageState(1) == CarouselBanner::ImageState::shown &&
               banner.imageState(2) == CarouselBanner::ImageState::failed;
      },
      20000))
      << "two pictures and one failure box";
  Pump(100);
  const auto light = pages::testing::Draw(*window_->get_child(), "carousel-banner-light");
  // The picture fills the page: its red in the middle of the strip.
  const auto middle = light.rgb(light.width / 2, 2 + CarouselBanner::kWideHeight / 2);
  EXPECT_GT(middle[0], 180) << "red";
  EXPECT_LT(middle[1], 80);

  // A held press keeps the timer from moving the strip; let go, it is a tap that opens the link.
  ASSERT_TRUE(banner.autoPlays());
  {
    graphene_rect_t r;
    ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(banner.page(0).gobj()), GTK_WIDGET(window_->gobj()), &r));
    XPointer pointer(window_->gobj());
    pointer.move(static_cast<int>(r.origin.x + r.size.width / 2), static_cast<int>(r.origin.y + r.size.height / 2), 50);
    pointer.button(1, true, 50);
    EXPECT_TRUE(WaitUntil([&] { return !banner.autoPlays(); })) << "held";
    pointer.button(1, false, 150);
  }
  EXPECT_TRUE(WaitUntil([&] { return banner.autoPlays(); })) << "let go";
  ASSERT_TRUE(WaitUntil([&] { return !opened_.empty(); }));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/first"});

  // A drag to the left brings the second banner, whose empty link a tap leaves alone.
  PressOn(banner.page(0), -200);
  ASSERT_TRUE(WaitUntil([&] { return banner.index() == 1; }));
  EXPECT_EQ(opened_.size(), 1u) << "a drag is no tap";
  EXPECT_TRUE(banner.dots().get_first_child()->get_next_sibling()->has_css_class("active"));
  Pump(CarouselBanner::kSlideMs + 100);
  PressOn(banner.page(1));
  Pump(200);
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(errors_.empty());

  // The third: its picture missing, its link one that nothing opens.
  banner.step(1);
  Pump(CarouselBanner::kSlideMs + 100);
  (void)pages::testing::Draw(*window_->get_child(), "carousel-banner-failed");
  PressOn(banner.page(2));
  ASSERT_TRUE(WaitUntil([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_, std::vector<std::string>{"Unable to open link"});
  // A drag to the right from the first goes round to the last, and on from the last to the first.
  banner.step(1);
  EXPECT_EQ(banner.index(), 0u);
  Pump(CarouselBanner::kSlideMs + 100);
  PressOn(banner.page(0), 200);
  EXPECT_TRUE(WaitUntil([&] { return banner.index() == 2; }));
}

// Every 4 s by itself, from the last banner to the first.
TEST_F(CarouselBannerTest, TwoBannersMoveOnByThemselves) {
  // Before the banner is made: its clock starts then, and showing it takes a while.
  const auto start = std::chrono::steady_clock::now();
  CarouselBanner& banner = Show({{Url("/red-a.png"), ""}, {Url("/red-b.png"), ""}}, 600);
  ASSERT_TRUE(banner.autoPlays());
  ASSERT_TRUE(WaitUntil([&] { return banner.index() == 1; }, CarouselBanner::kIntervalMs * 4));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(CarouselBanner::kIntervalMs - 200))
      << "not before its time";
  ASSERT_TRUE(WaitUntil([&] { return banner.index() == 0; }, CarouselBanner::kIntervalMs * 4)) << "round again";
}

TEST_F(CarouselBannerTest, OneBannerInANarrowWindowStandsStillWithoutDots) {
  links_.canOpen = [](const std::string&) -> ui::Result<bool> {
    return ui::Fail(ui::Error::State("the desktop has no handlers"));
  };
  Theme(true);
  CarouselBanner& banner = Show({{Url("/red-only.png"), "https://example.com/only"}}, 390);
  EXPECT_EQ(banner.bannerHeight(), CarouselBanner::kNarrowHeight);
  EXPECT_EQ(banner.page(0).get_height(), CarouselBanner::kNarrowHeight);
  EXPECT_FALSE(banner.dots().get_visible());
  EXPECT_FALSE(banner.autoPlays());
  banner.step(1);
  EXPECT_EQ(banner.index(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return banner.imageState(0) == CarouselBanner::ImageState::shown; }, 20000));
  Pump(100);
  (void)pages::testing::Draw(*window_->get_child(), "carousel-banner-dark-narrow");
  PressOn(banner.page(0));
  ASSERT_TRUE(WaitUntil([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_, std::vector<std::string>{"Unable to open link: the desktop has no handlers"});
  EXPECT_TRUE(opened_.empty());
  // The window grows past 400: the strip follows.
  store_.notifier(viewSizeProvider).setValue({420.0, 600.0});
  EXPECT_EQ(banner.bannerHeight(), CarouselBanner::kWideHeight);
}

}  // namespace
}  // namespace zelk::app::dashboard
