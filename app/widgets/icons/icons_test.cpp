/*
 * Drives the icon widgets against a real image file cache, fed by a small local HTTP server that
 * answers with one SVG or one PNG. Files written to a temporary directory cover the decoding
 * cases, and URLs on the server cover the lookup cases. The server counts its requests, so a test
 * can tell a download from a kept copy. Answers arrive through the main loop, so a test has to run
 * the loop before it looks at what a widget shows.
 */
#include "app/widgets/icons/icons.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/common/async/testing.h"
#include "app/http/http_client.h"
#include "app/http/test_server.h"
#include "app/image_cache/file_cache.h"
#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app::widgets {
namespace {

namespace fs = std::filesystem;
using app::testing::TestHttpServer;

// Width and height differ (20 and 10), so a measurement along the wrong axis fails the check for
// 20.
const char kSvg[] =
    "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='10'><rect width='20' height='10' "
    "fill='#6750a4'/></svg>";

// A 12 × 8 PNG drawn by cairo.
std::string Png() {
  // 12 and 8 differ for the same reason: the bitmap case expects a natural height of 8.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 12, 8);
  std::string bytes;
  // Cairo hands the PNG over in pieces, so each call appends. The callback is a plain C function
  // pointer and can capture nothing, which is why the string travels as the closure argument.
  cairo_surface_write_to_png_stream(
      s,
      [](void* out, const unsigned char* data, unsigned int n) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  cairo_surface_destroy(s);
  return bytes;
}

// Members are destroyed in reverse order of declaration, and the order here matters: the counter
// is built before the server whose handler increments it and outlives that server, and the cache
// comes after the client it is given.
class Icons : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory;
    // removing it first clears what an aborted run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("widget-icons-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Every request goes straight to its host, so proxy settings cannot divert the requests to the
    // local server.
    http_.SetProxyCallback([](const app::HttpRequest&) { return std::string("DIRECT"); });
    cache_ = std::make_unique<ui::ImageFileCache>((dir_ / "images").string(), http_);
  }
  void TearDown() override {
    // The cache goes first, so that it no longer exists when its directory is deleted.
    cache_.reset();
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // The placeholder is a label because ShowsPlaceholder recognises it by that type alone; an image
  // widget as first child gives false.
  static Gtk::Widget* Placeholder() { return Gtk::make_managed<Gtk::Label>("placeholder"); }
  static bool ShowsPlaceholder(const Gtk::Widget& w) { return dynamic_cast<const Gtk::Label*>(w.get_first_child()); }

  fs::path dir_;
  std::atomic<int> hits_{0};
  TestHttpServer server_{[this](const std::string& head) -> std::optional<std::string> {
    // Cuts the path out of the request line. In "GET /a.svg HTTP/1.1" the path starts at 4 and the
    // next space is at 10, so 10 - 4 = 6 characters are taken: "/a.svg".
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    ++hits_;
    // 1500 ms is well beyond the 200 ms after which the tests change the URL or drop the widget,
    // so the download is still running then.
    if (path.starts_with("/slow")) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // An hour of freshness lets a second lookup within the test be answered from the kept copy
    // without a request.
    if (path.ends_with(".svg")) return TestHttpServer::Reply(200, kSvg, "Cache-Control: max-age=3600\r\n");
    return TestHttpServer::Reply(200, Png(), "Cache-Control: max-age=3600\r\n");
  }};
  app::HttpClient http_;
  std::unique_ptr<ui::ImageFileCache> cache_;
};

TEST_F(Icons, AnSvgIsDrawnAsSvgOnlyByItsLowerCaseEnding) {
  const struct {
    const char* url;
    bool svg;
  } cases[] = {{"https://example.com/pay/alipay.svg", true},
               {"https://example.com/pay/alipay.SVG", false},
               {"https://example.com/pay/alipay.png", false},
               {"svg", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSvg(c.url), c.svg) << c.url;

  const std::string svg = Write("mark.svg", kSvg), png = Write("mark.png", Png()),
                    junk = Write("junk.png", "not an image");
  CommonImage asSvg(svg, true, Placeholder);
  EXPECT_TRUE(asSvg.drawnAsSvg());
  int min = 0, nat = 0, b1, b2;
  // -1 asks for the size without a constraint from the other axis; the baselines are required by
  // the call but not checked.
  asSvg.measure(Gtk::Orientation::HORIZONTAL, -1, min, nat, b1, b2);
  EXPECT_EQ(nat, 20);
  CommonImage asBitmap(png, false, Placeholder);
  EXPECT_TRUE(asBitmap.decoded());
  EXPECT_FALSE(asBitmap.drawnAsSvg());
  asBitmap.measure(Gtk::Orientation::VERTICAL, -1, min, nat, b1, b2);
  EXPECT_EQ(nat, 8);
  // The same undecodable bytes go through both the SVG and the bitmap path, and both must end at
  // the error widget.
  for (bool flag : {true, false}) {
    CommonImage broken(junk, flag, Placeholder);
    EXPECT_FALSE(broken.decoded());
    EXPECT_TRUE(ShowsPlaceholder(broken)) << flag;
  }
}

TEST_F(Icons, AnImageByUrlComesFromTheCacheAndAFirstDownloadIsRecordedOnce) {
  std::vector<std::string> recorded;
  auto record = [&](const std::string& url) { recorded.push_back(url); };
  ImageCacheWidget empty(*cache_, Placeholder, record);
  empty.setUrl("");
  EXPECT_TRUE(ShowsPlaceholder(empty));
  EXPECT_FALSE(empty.looking());
  EXPECT_EQ(hits_, 0);

  for (const std::string path : {"/pay/card.png", "/pay/card.svg"}) {
    SCOPED_TRACE(path);
    recorded.clear();
    ImageCacheWidget first(*cache_, Placeholder, record);
    first.setUrl(server_.url(path));
    EXPECT_TRUE(ShowsPlaceholder(first));
    // Waits for the end of the lookup as well as for the file, since a shown file alone does not
    // say that the lookup is over.
    ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return first.file().has_value() && !first.looking(); }));
    auto* image = dynamic_cast<CommonImage*>(first.get_first_child());
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->decoded());
    EXPECT_EQ(image->drawnAsSvg(), path.ends_with(".svg"));
    EXPECT_EQ(recorded, std::vector<std::string>{server_.url(path)});
    // Kept and fresh: the second one shows it without a download or a record.
    const int hits = hits_;
    ImageCacheWidget second(*cache_, Placeholder, record);
    second.setUrl(server_.url(path));
    ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return second.file().has_value() && !second.looking(); }));
    EXPECT_EQ(hits_, hits);
    // Both widgets share the vector, so a size of 1 means that only the first one recorded the
    // URL.
    EXPECT_EQ(recorded.size(), 1u);
  }
}

TEST_F(Icons, ANewUrlDropsTheLookupOfTheOldOne) {
  for (const std::string next : {"", "/pay/other.png"}) {
    SCOPED_TRACE(next);
    std::vector<std::string> recorded;
    ImageCacheWidget widget(*cache_, Placeholder, [&](const std::string& url) { recorded.push_back(url); });
    // Each round needs a slow URL of its own, "/slow0.png" and then "/slow14.png": a repeated one
    // could be served from the copy kept in the round before and would not be slow.
    const std::string slow = server_.url("/slow" + std::to_string(next.size()) + ".png");
    widget.setUrl(slow);
    ui::testing::RunLoopFor(std::chrono::milliseconds(200));
    widget.setUrl(next.empty() ? "" : server_.url(next));
    ui::testing::RunLoopFor(std::chrono::milliseconds(2500));  // the slow one has answered by now
    if (next.empty()) {
      EXPECT_TRUE(ShowsPlaceholder(widget));
      EXPECT_EQ(widget.file(), std::nullopt);
    } else {
      // What it shows is the new URL's file, the one another lookup of it finds kept.
      ASSERT_TRUE(widget.file().has_value());
      ImageCacheWidget again(*cache_, Placeholder, {});
      again.setUrl(server_.url(next));
      ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return again.file().has_value() && !again.looking(); }));
      EXPECT_EQ(widget.file(), again.file());
    }
    // (The old download still lands in the cache and is recorded there; it is never shown.)
  }
}

// A widget dropped while its first download runs: the download still lands and is recorded,
// and nothing touches the widget that is gone (the sanitizer build sees such a use).
TEST_F(Icons, AWidgetDroppedDuringItsFirstDownloadStillRecordsIt) {
  std::vector<std::string> recorded;
  const std::string slow = server_.url("/slow-dropped.png");
  {
    auto widget = std::make_unique<ImageCacheWidget>(*cache_, Placeholder,
                                                     [&](const std::string& url) { recorded.push_back(url); });
    widget->setUrl(slow);
    ui::testing::RunLoopFor(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return !recorded.empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(recorded, std::vector<std::string>{slow});
}

TEST_F(Icons, TheIconTilesTakeTheirSizes) {
  const std::string png = Write("icon.png", Png());
  const struct {
    const char* what;
    Gtk::Widget* widget;
    int size;
  } cases[] = {
      {"application icon: 34 and 8 around", AppIcon(png), 50},
      {"selected mark: 16 and 4 around", SelectIcon(), 24},
      {"application in the connection list, without an icon", PackageIcon("firefox-esr"), 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto o : {Gtk::Orientation::HORIZONTAL, Gtk::Orientation::VERTICAL}) {
      int min = 0, nat = 0, b1, b2;
      c.widget->measure(o, -1, min, nat, b1, b2);
      EXPECT_EQ(nat, c.size);
    }
    // No parent ever adopts these managed widgets, so their reference is still floating. Sinking
    // it makes the test the owner, and the unref then frees the widget.
    g_object_ref_sink(c.widget->gobj());
    g_object_unref(c.widget->gobj());
  }
  Gtk::Label child("tile");
  EXPECT_EQ(&TvActivateButton(child), &child);
}

}  // namespace
}  // namespace zelk::app::widgets
