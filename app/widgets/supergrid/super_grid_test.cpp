// The editable grid in a window on the virtual display, its tiles dragged and deleted with the X
// server's pointer as a user's mouse does.
#include "app/widgets/supergrid/super_grid.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <memory>

#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/testing/shot_testing.h"
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::widgets {
namespace {

using app::testing::Pump;
using app::testing::WaitUntil;
using app::testing::XPointer;

// Four equal cards fill one row of four columns, so a change of order shows as a plain sideways
// move. `contents_` keeps the cards by creation index, which goes on naming a card whatever order
// the grid shows.
class SuperGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Gtk::init_gtkmm_internals();
    app::testing::PublishTestTheme();
    std::vector<SuperGridTile> tiles;
    for (int i = 0; i < 4; ++i) {
      auto* card = Gtk::make_managed<Gtk::Label>("Card " + std::to_string(i));
      card->set_size_request(-1, 80);
      card->add_css_class("card");
      contents_.push_back(card);
      tiles.push_back({card, GridItem{1, std::nullopt}});
    }
    // Counts commits, which lets a test tell a drag still in progress (0) from a finished drop
    // (1).
    grid_ = std::make_unique<SuperGrid>(tiles, 4, 8, 8, [this] { ++changes_; });
    // Room for the top row's badges, which stand out of their tiles.
    frame_ = std::make_unique<Gtk::Box>();
    grid_->set_margin_top(12);
    grid_->set_margin_end(12);
    grid_->set_hexpand(true);
    frame_->append(*grid_);
    // A width of 412 less the end margin of 12 leaves 400: three gaps of 8 and four columns of 94,
    // so neighbouring tiles start 102 apart.
    window_ = app::testing::PresentInWindow(*frame_, 412, 120);
    ASSERT_TRUE(window_);
  }
  // The grid leaves the frame before the members are destroyed, as each is held by its own
  // unique_ptr. The checks let this run after a SetUp that got no window.
  void TearDown() override {
    if (window_) window_->destroy();
    if (frame_ && grid_) frame_->remove(*grid_);
    Pump(50);
  }
  // The centre of a content widget in the window's coordinates.
  std::pair<int, int> CentreOf(Gtk::Widget& w) const {
    graphene_rect_t r;
    EXPECT_TRUE(gtk_widget_compute_bounds(w.gobj(), GTK_WIDGET(window_->gobj()), &r));
    // The casts drop the fraction, so equal places can differ by a pixel here; the tests allow 2
    // in x.
    return {static_cast<int>(r.origin.x + r.size.width / 2), static_cast<int>(r.origin.y + r.size.height / 2)};
  }
  std::vector<Gtk::Widget*> Contents() const {
    std::vector<Gtk::Widget*> out;
    for (const auto& t : grid_->snapshotChildren()) out.push_back(t.content);
    return out;
  }
  // With no drop in flight the callback has already run when the wait begins. A cancelled landing
  // reports false and so fails here, as does one that takes over 10 seconds.
  bool Landed() {
    bool done = false, committed = false;
    grid_->landingDone([&](bool c) {
      done = true;
      committed = c;
    });
    return WaitUntil([&] { return done; }, 10000) && committed;
  }

  std::unique_ptr<SuperGrid> grid_;
  std::unique_ptr<Gtk::Box> frame_;
  std::unique_ptr<Gtk::Window> window_;
  std::vector<Gtk::Widget*> contents_;
  int changes_ = 0;
};

TEST_F(SuperGridTest, ATileDraggedOverAnotherTakesItsPlaceAndTheOthersGlide) {
  EXPECT_TRUE(Landed()) << "nothing in flight: at once";
  const auto [x0, y0] = CentreOf(*contents_[0]);
  const auto [x2, y2] = CentreOf(*contents_[2]);
  XPointer p(window_->gobj());
  p.move(x0, y0, 60);
  p.button(1, true, 60);
  // Multiplying before dividing keeps the last step exact: over 204 pixels the first move is 25
  // and the eighth the full 204. The path crosses tile 1 on its way to tile 2.
  for (int step = 1; step <= 8; ++step) p.move(x0 + (x2 - x0) * step / 8, y0, 30);
  EXPECT_TRUE(grid_->dragging());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return grid_->order() == std::vector<int>({1, 2, 0, 3});
      },
      5000))
      << "after the hover's 120 ms";
  // The offsets are read once the glide has ended. A whole column is 102, so the bound of -90
  // leaves some slack but rules out a tile stopped halfway.
  ASSERT_TRUE(WaitUntil([&] { return !grid_->gliding(); }, 5000));
  // Tiles 1 and 2 glide one column to the left.
  EXPECT_LT(grid_->tile(1).offsetX(), -90);
  EXPECT_LT(grid_->tile(2).offsetX(), -90);
  app::testing::SaveShot(*window_, ::zelk::app::testing::ShotDir(), "super-grid-dragging");
  EXPECT_EQ(changes_, 0);
  p.button(1, false, 30);
  ASSERT_TRUE(Landed());
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(Contents(), (std::vector<Gtk::Widget*>{contents_[1], contents_[2], contents_[0], contents_[3]}));
  Pump(100);
  EXPECT_NEAR(CentreOf(*contents_[0]).first, x2, 2) << "laid out in its new place";
  app::testing::SaveShot(*window_, ::zelk::app::testing::ShotDir(), "super-grid-dropped");
}

TEST_F(SuperGridTest, ADropWithoutHoverCommitsTheSameOrder) {
  const auto [x, y] = CentreOf(*contents_[1]);
  XPointer p(window_->gobj());
  p.move(x, y, 60);
  p.button(1, true, 60);
  // So small a move stays inside tile 1, and no other tile is entered. The drop is still
  // committed, hence one change with an unchanged list.
  p.move(x + 10, y + 6, 60);
  p.button(1, false, 30);
  ASSERT_TRUE(Landed());
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(Contents(), contents_);
}

TEST_F(SuperGridTest, ADeletedTileShrinksAwayAndTheOthersCloseTheGap) {
  // Taken before the deletion, because this is the slot `contents_[2]` must end up in when 0 1 2 3
  // becomes 1 2 3.
  const auto [x1, y1] = CentreOf(*contents_[1]);
  app::testing::PressAt(window_->gobj(), GTK_WIDGET(grid_->tile(0).badge().gobj()));
  ASSERT_TRUE(WaitUntil([&] { return changes_ == 1; }, 10000));
  EXPECT_EQ(grid_->length(), 3u);
  EXPECT_EQ(Contents(), (std::vector<Gtk::Widget*>{contents_[1], contents_[2], contents_[3]}));
  Pump(100);
  const auto [nx, ny] = CentreOf(*contents_[2]);
  EXPECT_NEAR(nx, x1, 2) << "the next one took the second place";
  EXPECT_EQ(ny, y1);
  app::testing::SaveShot(*window_, ::zelk::app::testing::ShotDir(), "super-grid-deleted");
}

}  // namespace
}  // namespace zelk::app::widgets
