/*
 * Runs the pause switch on a running loop with short delays, first with a recording engine and
 * then with a real GTK label. The fixture collects the printed lines, so that a test can compare
 * the log as well as the engine calls. The waits leave a margin around each delay, and their order
 * matters, because the earliest pending ask sets the due time.
 */
#include "app/widgets/render/render.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <string>
#include <vector>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"
#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app::widgets {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;

// An engine that writes down what was done to it.
struct Journal : FrameEngine {
  void detach() override { calls.push_back("detach"); }
  void attach() override { calls.push_back("attach"); }
  void scheduleFrame() override { calls.push_back("frame"); }
  std::vector<std::string> calls;
};

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = ui::commonPrint().SetSink([this](ui::PrintLevel, const std::string& line) { lines_.push_back(line); });
  }
  // Puts the former sink back, since the installed one writes to this fixture's lines_ and would
  // outlive it.
  void TearDown() override { ui::commonPrint().SetSink(previous_); }
  std::vector<std::string> lines_;
  ui::CommonPrint::Sink previous_;
};

TEST_F(RenderTest, APauseComesAfterItsDelayAndASecondAskKeepsTheFirstDueTime) {
  Journal engine;
  Render render(engine, 300ms);
  render.pause();
  RunLoopFor(200ms);
  render.pause();  // pending already: does not push the pause back
  EXPECT_FALSE(render.paused());
  // Ends 400 ms after the first ask: past its due time of 300 ms, but short of the 500 ms a
  // restarted delay would need.
  RunLoopFor(200ms);
  EXPECT_TRUE(render.paused());
  EXPECT_EQ(engine.calls, std::vector<std::string>{"detach"});
  EXPECT_EQ(lines_, std::vector<std::string>{"pause"});
  render.pause();
  // Long enough for this new pause to fire, so the unchanged calls show that it does nothing when
  // paused.
  RunLoopFor(400ms);
  EXPECT_EQ(engine.calls, std::vector<std::string>{"detach"});  // paused already
  render.resume();
  EXPECT_FALSE(render.paused());
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"detach", "attach", "frame"}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"pause", "resume"}));
}

TEST_F(RenderTest, EachWayBackAndWhatItDoesToAPendingPause) {
  const struct {
    const char* what;
    void (Render::*call)();
    bool pausedFirst;
    std::vector<std::string> calls;  // after the call
    bool pausedAfterDelay;
  } cases[] = {
      {"resume drops the pending pause", &Render::resume, false, {}, false},
      {"force resume while running only asks for a frame", &Render::forceResume, false, {"frame"}, false},
      {"force resume while paused resumes", &Render::forceResume, true, {"detach", "attach", "frame"}, false},
      {"active while paused resumes and asks for a pause again",
       &Render::active,
       true,
       {"detach", "attach", "frame"},
       true},
      {"active while running keeps the pending pause", &Render::active, false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Journal engine;
    // A new switch for each case; its destructor drops a pause still pending, so none reaches the
    // next case.
    Render render(engine, 200ms);
    render.pause();
    if (c.pausedFirst) {
      RunLoopFor(300ms);
      ASSERT_TRUE(render.paused());
      render.pause();  // a pause pending while paused, as when hidden again
    }
    (render.*c.call)();
    // Compared before the loop runs again, so a pause still pending has not added its detach.
    EXPECT_EQ(engine.calls, c.calls);
    RunLoopFor(350ms);
    EXPECT_EQ(render.paused(), c.pausedAfterDelay);
  }
}

TEST_F(RenderTest, PausedContentIsNotMappedAndComesBackMapped) {
  Gtk::init_gtkmm_internals();
  Gtk::Window window;
  auto* content = Gtk::make_managed<Gtk::Label>("connections");
  window.set_child(*content);
  window.present();
  // The label must be mapped first, or finding it unmapped later would prove nothing.
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return content->get_mapped(); }, 5s));
  auto engine = ContentFrames(*content);
  Render render(*engine, 50ms);
  render.pause();
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return render.paused(); }, 2s));
  EXPECT_FALSE(content->get_mapped());  // no drawing and no frame ticks
  render.forceResume();
  EXPECT_TRUE(content->get_mapped());
  window.destroy();
}

}  // namespace
}  // namespace zelk::app::widgets
