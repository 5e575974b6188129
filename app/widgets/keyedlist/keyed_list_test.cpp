// The keyed list's diff over its cases, and the list on the virtual display: the first rows
// stand still, a removed row shrinks where it stood and goes, a key that comes back while its
// row shrinks takes it again, and a row that moves slides to its new place.
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>

#include "app/widgets/keyedlist/keyed_list.h"
#include "app/widgets/testing/frame_testing.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/shot_testing.h"
#include "app/widgets/testing/window_testing.h"

namespace zelk::app::widgets {
namespace {

using app::testing::Pump;
using app::testing::WaitUntil;
using C = KeyedChange;

TEST(KeyedDiff, RemovalsStayAboveTheRowAfterThemAndComeBack) {
  auto row = [](const char* k, bool removing = false) { return KeyedRow{k, removing}; };
  // The first of three removed: it stays above the second.
  EXPECT_EQ(KeyedDiff({row("a"), row("b"), row("c")}, {"b", "c"}),
            (std::vector<KeyedStep>{{row("a", true), C::remove}, {row("b"), C::none}, {row("c"), C::none}}));
  // The last removed: at the end; a new key where it is in the list.
  EXPECT_EQ(KeyedDiff({row("a"), row("b"), row("c")}, {"a", "x", "b"}),
            (std::vector<KeyedStep>{
                {row("a"), C::none}, {row("x"), C::insert}, {row("b"), C::none}, {row("c", true), C::remove}}));
  // A row that shrinks keeps shrinking; its key coming back revives it, without a second row.
  EXPECT_EQ(KeyedDiff({row("a", true), row("b")}, {"b"}),
            (std::vector<KeyedStep>{{row("a", true), C::none}, {row("b"), C::none}}));
  EXPECT_EQ(KeyedDiff({row("a", true), row("b")}, {"a", "b"}),
            (std::vector<KeyedStep>{{row("a"), C::revive}, {row("b"), C::none}}));
  // Unchanged keys change nothing.
  EXPECT_EQ(KeyedDiff({row("a"), row("b")}, {"a", "b"}),
            (std::vector<KeyedStep>{{row("a"), C::none}, {row("b"), C::none}}));
}

class KeyedListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    app::testing::PublishTestTheme();
    list_ = Gtk::make_managed<KeyedAnimatedList>([](const std::string& key) {
      auto* label = Gtk::make_managed<Gtk::Label>(key);
      label->set_size_request(-1, 40);
      return label;
    });
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    column->append(*list_);
    window_ = app::testing::PresentInWindow(*column, 200, 300);
  }
  void TearDown() override {
    if (window_) window_->destroy();
    window_.reset();
    Pump(50);
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    for (const KeyedRow& r : list_->rows()) out.push_back(r.key + (r.removing ? "-" : ""));
    return out;
  }
  KeyedAnimatedList* list_ = nullptr;
  std::unique_ptr<Gtk::Window> window_;
};

TEST_F(KeyedListTest, RowsShrinkInPlaceComeBackAndSlideToTheirNewPlace) {
  ASSERT_TRUE(window_);
  list_->setKeys({"a", "b", "c"});
  // The rows have their size once a frame has laid them out, which a loaded machine gives late.
  ASSERT_TRUE(app::testing::PassesALayout(GTK_WIDGET(list_->gobj())));
  EXPECT_DOUBLE_EQ(list_->growthOf("a"), 1) << "the first rows do not animate";
  EXPECT_EQ(list_->get_height(), 120);

  // "a" removed: it shrinks above "b"; taken back before it is gone, it grows again.
  list_->setKeys({"b", "c"});
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a-", "b", "c"}));
  ASSERT_TRUE(WaitUntil([&] { return list_->growthOf("a") < 0.9 && list_->growthOf("a") > 0; }, 2000));
  app::testing::SaveShot(*list_, ::zelk::app::testing::ShotDir(), "keyed-list-shrinking");
  list_->setKeys({"a", "b", "c"});
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "b", "c"})) << "one row for the key";
  ASSERT_TRUE(WaitUntil([&] { return list_->growthOf("a") == 1; }, 2000));

  // "c" moved to the top: it slides up from its old place.
  list_->setKeys({"c", "a", "b"});
  ASSERT_TRUE(WaitUntil([&] { return list_->slideOf("c") > 1; }, 2000)) << "c is drawn below its new place first";
  ASSERT_TRUE(WaitUntil([&] { return list_->slideOf("c") == 0 && list_->slideOf("a") == 0; }, 2000));

  // Removed for good: gone once shrunk, the list as high as its two rows.
  list_->setKeys({"c", "b"});
  ASSERT_TRUE(WaitUntil([&] { return Keys() == std::vector<std::string>{"c", "b"}; }, 2000));
  ASSERT_TRUE(WaitUntil([&] { return list_->get_height() == 80; }, 2000));
  const uint64_t generation = list_->generation();
  list_->setKeys({"c", "b"});
  EXPECT_EQ(list_->generation(), generation + 1);
  Pump(100);
  EXPECT_DOUBLE_EQ(list_->slideOf("c"), 0);
  EXPECT_DOUBLE_EQ(list_->growthOf("b"), 1);
}

}  // namespace
}  // namespace zelk::app::widgets
