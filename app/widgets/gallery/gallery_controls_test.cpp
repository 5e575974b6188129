// Every control of the gallery as a keyboard user meets it: found in the widget tree rather than
// from a list the gallery keeps, reached with Tab, named for assistive tools, and doing what it
// does when pressed with Space and with Enter.
#include "app/widgets/gallery/gallery_testing.h"

#include <gtkmm/checkbutton.h>

#include <numeric>
#include <sstream>

namespace zelk::app::widgets {
namespace {

using testing::Pump;
using testing::WaitUntil;

// Every widget under `root` that can take the keyboard focus now: shown, sensitive, focusable,
// and under no ancestor that keeps the focus from its children. A scrolled window is focusable
// only to hand the focus on to its content, so it is not one of them.
void Focusables(Gtk::Widget& root, std::vector<Gtk::Widget*>& out) {
  if (!root.get_visible() || !root.is_sensitive() || !root.get_can_focus()) return;
  if (root.get_focusable() && !GTK_IS_SCROLLED_WINDOW(root.gobj())) out.push_back(&root);
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) Focusables(*c, out);
}

std::string Describe(Gtk::Widget& w) {
  return std::string(G_OBJECT_TYPE_NAME(w.gobj())) + " \"" + AccessibleNameOf(w) + "\"";
}

#ifdef ZELK_HAVE_XTEST
class GalleryControlsTest : public GalleryTest {
 protected:
  // What a press can change, as one text: a press that does something changes it.
  std::string Seen() {
    std::ostringstream s;
    const auto& p = gallery_->presses();
    s << std::accumulate(p.begin(), p.end(), 0, [](int n, const auto& e) { return n + e.second; }) << " layers "
      << gallery_->host().layerCount() << " pages " << gallery_->navigator().pageCount() << " toggled "
      << gallery_->toggled() << " masked " << gallery_->mask().disabled() << " checked " << gallery_->checked()
      << " dark " << gallery_->dark() << " searching " << gallery_->scaffold().searching() << " expanded "
      << gallery_->expandIcon().expanded() << " answers " << gallery_->sheetAnswers().size() << "/"
      << gallery_->containerAnswers().size() << "/" << gallery_->modeAnswers().size();
    return s.str();
  }
  // Back to the gallery alone: dialogs, sheets, pages and the search closed with Escape.
  void Settle() {
    for (int i = 0; i < 4; ++i) {
      auto open = [&] {
        return gallery_->host().layerCount() > 0 || gallery_->navigator().pageCount() > 1 ||
               gallery_->scaffold().searching();
      };
      if (!open()) break;
      Press(XK_Escape);
      WaitUntil([&] { return !open(); }, 2000);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          return gallery_->host().layerCount() == 0 && gallery_->navigator().pageCount() == 1 &&
                 gallery_->navigator().transition() >= 1;
        },
        3000));
    Pump(50);
  }
};

TEST_F(GalleryControlsTest, EveryFocusableWidgetIsReachedWithTabAndHasAName) {
  for (int width : {1000, 600}) {
    SCOPED_TRACE(width);
    Open(width, false);
    std::vector<Gtk::Widget*> focusable;
    Focusables(*window_, focusable);
    ASSERT_GE(focusable.size(), gallery_->controls().size());
    std::set<Gtk::Widget*> reached;
    window_->child_focus(Gtk::DirectionType::TAB_FORWARD);
    for (size_t i = 0; i < focusable.size() * 2 + 10; ++i) {
      if (Gtk::Widget* f = Focus()) reached.insert(f);
      Press(XK_Tab);
    }
    const std::set<Gtk::Widget*> found(focusable.begin(), focusable.end());
    for (Gtk::Widget* w : focusable) {
      EXPECT_TRUE(reached.count(w)) << "not reached with Tab: " << Describe(*w);
      EXPECT_FALSE(AccessibleNameOf(*w).empty()) << "no accessible name: " << Describe(*w);
    }
    for (Gtk::Widget* c : gallery_->controls())
      EXPECT_TRUE(found.count(c)) << "a listed control that takes no focus: " << Describe(*c);
    for (Gtk::Widget* r : reached)
      EXPECT_TRUE(found.count(r)) << "Tab stopped on a widget found nowhere: " << Describe(*r);
    TearDown();
  }
}

TEST_F(GalleryControlsTest, EveryControlDoesItsWorkWithSpaceAndWithEnter) {
  Open(1000, false);
  std::vector<Gtk::Widget*> focusable;
  Focusables(*window_, focusable);
  for (KeySym key : {XK_space, XK_Return}) {
    for (Gtk::Widget* control : focusable) {
      SCOPED_TRACE(std::string(XKeysymToString(key)) + " on " + Describe(*control));
      ASSERT_NO_FATAL_FAILURE(Settle());
      control->grab_focus();
      ASSERT_EQ(Focus(), control);
      const std::string before = Seen();
      Press(key);
      EXPECT_TRUE(WaitUntil([&] { return Seen() != before; }, 2000)) << "nothing happened: " << before;
    }
  }
  ASSERT_NO_FATAL_FAILURE(Settle());
  // Each control without an effect of its own was heard twice, once for each key.
  for (const auto& [name, count] : gallery_->presses()) EXPECT_EQ(count, 2) << name;
  EXPECT_GE(gallery_->presses().size(), 11u);
}
#endif

}  // namespace
}  // namespace zelk::app::widgets
