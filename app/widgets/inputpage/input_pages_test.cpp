/*
 * Drives the list and map input pages in a real window with synthetic X key and pointer events,
 * and checks their rows, offered actions, dialogs and the value a page hands back when it leaves.
 * The fixture nests a navigator in a modal host, pushes a two-item list page and keeps the future
 * of that push; tests that need another page push it on top. Input travels through the X server
 * and the main loop, so a step is followed by a wait on its effect before the next one relies on
 * it. The fixture and its tests are built only where ZELK_HAVE_XTEST is defined.
 */
#include "app/widgets/inputpage/input_pages.h"

#include <gtest/gtest.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <pango/pangocairo.h>

#include <any>
#include <memory>

#include "app/widgets/context/context.h"
#include "app/widgets/input/text_field.h"
#include "app/widgets/list/item_position.h"
#include "app/widgets/list/sections.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/testing/x_pointer_testing.h"

#include "app/widgets/testing/xlib.h"

namespace zelk::app::widgets {
namespace {

using testing::Pump;
using testing::WaitUntil;

// The English catalogue's texts.
InputPageTexts Texts() { return InputPageTextsOf(AppLocalizations::of()); }

// Depth-first search that returns the first visible widget of type W, the root included, or null.
// A hidden match is passed over, but its children are still searched.
template <class W>
W* FindType(Gtk::Widget& root) {
  if (auto* w = dynamic_cast<W*>(&root); w && root.get_visible()) return w;
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (W* found = FindType<W>(*c)) return found;
  return nullptr;
}
// Tries the accessible name before the label, so a button that shows no text can be found too. A
// widget is tested before its children, and null means that no visible button matched.
Gtk::Button* FindButton(Gtk::Widget& root, const std::string& name) {
  if (auto* b = dynamic_cast<Gtk::Button*>(&root); b && root.get_visible() && AccessibleNameOf(root) == name) return b;
  if (auto* b = dynamic_cast<Gtk::Button*>(&root); b && root.get_visible() && b->get_label().raw() == name) return b;
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (Gtk::Button* found = FindButton(*c, name)) return found;
  return nullptr;
}

#ifdef ZELK_HAVE_XTEST
// Gives each test a fresh window with the list page already in place, so that no selection or edit
// carries over from one test to the next.
class ListInputPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    // The create call hands over a reference, which is dropped again once the theme has been
    // published.
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    PublishTheme(ColorScheme::FromSeed(kDefaultSeed, colour::SchemeVariant::tonalSpot, false), 1.0, context);
    g_object_unref(context);
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(600, 700);
    navigator_ = Gtk::make_managed<Navigator>(*Gtk::make_managed<Gtk::Label>("settings"));
    host_ = Gtk::make_managed<ModalHost>(*navigator_);
    window_->set_child(*host_);
    window_->present();
    // A window just presented has no size yet. A host width of 600 shows that the first layout has
    // happened before the page is pushed.
    ASSERT_TRUE(WaitUntil([&] { return host_->get_width() == 600; }));
    page_ =
        Gtk::make_managed<ListInputPage>("Bypass domains", std::vector<std::string>{"localhost", "home.lan"}, Texts());
    // The future is kept because it completes only when the page leaves, and the test of the back
    // action reads the final list from it.
    result_ = navigator_->push(*page_, RouteKind::common);
    ASSERT_TRUE(WaitUntil([&] { return navigator_->transition() >= 1; }));
  }
  // The window is destroyed before its owner lets go of it, and the loop then runs for a while so
  // that leftover events are handled before the next test opens its own window.
  void TearDown() override {
    window_->destroy();
    window_.reset();
    Pump(30);
  }
  // Sends one key press and release, with Control around them if asked, and returns once the
  // window has handled the releases. It moves the pointer to 50, 50 first, so it can't be used
  // while a test holds the pointer elsewhere.
  void Press(KeySym key, bool control = false) {
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(x, -1, 50, 50, 0);
    KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L);
    // Read before anything is sent, so that a release handled quickly still counts. With Control
    // two releases are awaited, the key's and Control's own.
    const unsigned before = testing::XDelivery::Get().keyReleases();
    if (control) XTestFakeKeyEvent(x, ctrl, true, 0);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), true, 0);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), false, 0);
    if (control) XTestFakeKeyEvent(x, ctrl, false, 0);
    XSync(x, false);
    // The next key (or look) waits until the window has read this one.
    (void)testing::KeyReleasesHandled(before, control ? 2 : 1);
    Pump(60);
  }
  // Latin-1 characters have key symbols equal to their codes, which is why the cast works. No
  // Shift is pressed, so the text must keep to characters that need none, such as lower-case
  // letters and the space.
  void Type(const std::string& text) {
    for (char c : text) Press(c == ',' ? XK_comma : c == '.' ? XK_period : static_cast<KeySym>(c));
  }
  // Presses the action named `name` with the keyboard.
  void Activate(const std::string& name) {
    // Looks among the page's actions only, so the name must be one offered in the current mode.
    // The assertion leaves just this helper; the calling test goes on with the failure recorded.
    Gtk::Button* b = FindButton(page_->actions(), name);
    ASSERT_TRUE(b) << name;
    b->grab_focus();
    Press(XK_space);
  }
  // Waits until one dialog is fully shown and returns its first text field, or null when there is
  // no layer or no field, so callers check the pointer. It uses EXPECT because ASSERT can't be
  // used in a function that returns a value.
  TextField* OpenDialogField() {
    EXPECT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && host_->top()->value() >= 1; }));
    return host_->layerCount() ? FindType<TextField>(*host_->top()) : nullptr;
  }
  bool Shows(const std::string& name) { return FindButton(page_->actions(), name) != nullptr; }

  // Holds the widget tree. The pointers below are borrowed from that tree and mustn't be used
  // after TearDown has destroyed the window.
  std::unique_ptr<Gtk::Window> window_;
  Navigator* navigator_ = nullptr;
  ModalHost* host_ = nullptr;
  ListInputPage* page_ = nullptr;
  ui::Future<std::optional<std::any>> result_;
};

// Takes the add dialog through a refusal, which leaves it open with an error, and then through an
// accepted text, which closes it and appends to the list.
TEST_F(ListInputPageTest, AddingSplitsAtCommasAndRefusesAValueAlreadyListed) {
  using V = std::vector<std::string>;
  EXPECT_EQ(page_->rows().size(), 2u);
  EXPECT_EQ(ItemPositionOf(*page_->rows()[0]), ItemPosition::start);
  EXPECT_EQ(ItemPositionOf(*page_->rows()[1]), ItemPosition::end);
  EXPECT_TRUE(Shows("Add"));
  EXPECT_FALSE(Shows("Reset"));
  Activate("Add");
  TextField* field = OpenDialogField();
  ASSERT_TRUE(field);
  field->input().grab_focus();
  Type("localhost");
  Press(XK_Return);
  EXPECT_EQ(field->error(), "Current Value already exists");
  EXPECT_EQ(host_->layerCount(), 1u);
  // Control+A selects the refused text, so what is typed next replaces it instead of being added
  // to it.
  Press(XK_a, true);
  // The text splits into lan, corp and lan. The space before corp is trimmed and the repeated lan
  // is dropped, so two items are added and the list grows from two rows to four.
  Type("lan, corp,lan");
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0 && page_->rows().size() == 4; }));
  EXPECT_EQ(page_->model().items(), (V{"localhost", "home.lan", "lan", "corp"}));
  // The second row was the end of the section; with two rows after it, it becomes a middle one.
  EXPECT_EQ(ItemPositionOf(*page_->rows()[1]), ItemPosition::middle);
  EXPECT_TRUE(Shows("Reset"));
  // Reset asks first; confirmed, the list is the one the page opened with.
  Activate("Reset");
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && host_->top()->value() >= 1; }));
  Gtk::Button* confirm = FindButton(*host_->top(), "Confirm");
  ASSERT_TRUE(confirm);
  confirm->grab_focus();
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0 && page_->rows().size() == 2; }));
  EXPECT_FALSE(Shows("Reset"));
}

// Follows one selection through its whole life: begun with a tick, cleared by back, begun again
// and widened to all rows, then deleted, after which back really leaves.
TEST_F(ListInputPageTest, SelectingOffersDeleteAndBackClearsTheSelectionBeforeLeavingWithTheList) {
  using V = std::vector<std::string>;
  auto* check = FindType<Gtk::CheckButton>(*page_->rows()[1]);
  ASSERT_TRUE(check);
  check->grab_focus();
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return page_->model().selection().size() == 1; }));
  EXPECT_TRUE(Shows("Delete"));
  EXPECT_TRUE(Shows("Select all"));
  EXPECT_FALSE(Shows("Add"));
  // Back: the selection goes, the page stays.
  EXPECT_TRUE(navigator_->back());
  ASSERT_TRUE(WaitUntil([&] { return page_->model().selection().empty(); }));
  // Leaves time for a page change to happen if back had started one. The two pages are the
  // settings label at the bottom and the list page.
  Pump(100);
  EXPECT_EQ(navigator_->pageCount(), 2u);
  EXPECT_TRUE(Shows("Add"));
  // Select all, then Delete: nothing left, and the empty state shows.
  check = FindType<Gtk::CheckButton>(*page_->rows()[0]);
  check->grab_focus();
  Press(XK_space);
  // Select all is offered only while something is selected, so one row has to be ticked before the
  // action can be pressed.
  ASSERT_TRUE(WaitUntil([&] { return Shows("Select all"); }));
  Activate("Select all");
  ASSERT_TRUE(WaitUntil([&] { return page_->model().selection().size() == 2; }));
  Activate("Delete");
  ASSERT_TRUE(WaitUntil([&] { return page_->rows().empty(); }));
  EXPECT_TRUE(page_->model().items().empty());
  // The app bar's back button: the page leaves with the working list.
  Gtk::Button* back = FindButton(*page_, "Back");
  ASSERT_TRUE(back);
  back->grab_focus();
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return result_.IsDone(); }));
  // The future's value is itself optional, so it is checked before it is unwrapped. An empty list
  // still counts as a result, and the cast must name exactly the vector type the page stored or it
  // throws.
  ASSERT_TRUE(result_.Value().has_value());
  EXPECT_EQ(std::any_cast<V>(*result_.Value()), V{});
}

// A row's check box takes the pointer's click (the row around it does not open its edit) and is
// reached by Tab from the row, where Space toggles it; Shift+Tab goes back to the row.
TEST_F(ListInputPageTest, ARowsCheckBoxTakesTheClickAndIsReachedByTab) {
  // A click on the row beside its box opens the row's edit.
  testing::PressAt(window_->gobj(), GTK_WIDGET(page_->rows()[0]->gobj()), 0.3, 0.5);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && host_->top()->value() >= 1; }))
      << "the row's click edits";
  // Escape closes the dialog, and the selection must still be empty: the click on the row edited
  // it and did not tick it.
  Press(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));
  EXPECT_TRUE(page_->model().selection().empty());
  auto* check = FindType<Gtk::CheckButton>(*page_->rows()[1]);
  ASSERT_TRUE(check);
  testing::PressAt(window_->gobj(), GTK_WIDGET(check->gobj()));
  ASSERT_TRUE(WaitUntil([&] { return page_->model().selection().size() == 1; })) << "the click selects";
  EXPECT_EQ(page_->model().selection().count("home.lan"), 1u);
  // Allows time for a dialog to open if the click had reached the row as well; checked at once,
  // the zero could hold merely because nothing had opened yet.
  Pump(200);
  EXPECT_EQ(host_->layerCount(), 0u) << "no edit dialog";
  // The page was built again for its selection mode: the first row, then Tab to its box.
  page_->rows()[0]->grab_focus();
  Press(XK_Tab);
  check = FindType<Gtk::CheckButton>(*page_->rows()[0]);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->has_focus()) << "Tab goes from the row to its check box";
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return page_->model().selection().size() == 2; })) << "Space toggles the box";
  // Back from a box to its row.
  check = FindType<Gtk::CheckButton>(*page_->rows()[1]);
  check->grab_focus();
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // Press can hold only Control, so Shift is pressed and released by hand around it. Press waits
  // for Tab's release alone, hence the flush and the extra pumping after Shift is let go.
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Shift_L), true, 0);
  Press(XK_Tab);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Shift_L), false, 0);
  XFlush(x);
  Pump(60);
  EXPECT_TRUE(page_->rows()[1]->has_focus()) << "Shift+Tab goes from the box to its row";
}

// A row's check box held down while the page renders again (another row's box ticked from the
// keyboard meanwhile, which also begins the selection) selects its row when let go: the rows
// whose item and look did not change are not built anew, and a tap on such a row now selects.
TEST_F(ListInputPageTest, ABoxHeldDownThroughARenderTicksWhenLetGo) {
  auto* first = FindType<Gtk::CheckButton>(*page_->rows()[0]);
  auto* held = FindType<Gtk::CheckButton>(*page_->rows()[1]);
  ASSERT_TRUE(first && held);
  // The address is remembered to prove later that the render kept this very widget and did not put
  // an equal one in its place.
  Gtk::Widget* heldRow = page_->rows()[1];
  testing::XPointer pointer(window_->gobj());
  ASSERT_TRUE(testing::HoldAt(pointer, window_->gobj(), GTK_WIDGET(held->gobj())));
  // Space on the first box, the pointer left where it holds.
  first->grab_focus();
  Display* x = pointer.display();
  // The key is sent by hand because Press would first move the pointer away from the held box.
  const unsigned before = testing::XDelivery::Get().keyReleases();
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_space), true, 0);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_space), false, 0);
  XSync(x, false);
  // The outcomes are stored and asserted only after the pointer is let go. An assertion that
  // failed earlier would end the test with the button still down.
  const bool typed = testing::KeyReleasesHandled(before, 1);
  const bool rendered = WaitUntil([&] { return page_->model().selection().count("localhost") == 1; });
  const bool stayed = page_->rows().size() == 2 && page_->rows()[1] == heldRow;
  ASSERT_TRUE(pointer.letGo());
  ASSERT_TRUE(typed && rendered) << "the first box ticked while the second is held";
  ASSERT_TRUE(stayed) << "the held row stays";
  EXPECT_TRUE(WaitUntil([&] { return page_->model().selection().count("home.lan") == 1; })) << "the held box ticks";
  // The kept first row, tapped beside its box, selects in selection mode: it unticks.
  testing::PressAt(window_->gobj(), GTK_WIDGET(page_->rows()[0]->gobj()), 0.3, 0.5);
  // Only localhost is unticked. The row of home.lan stays selected, so the page is still in
  // selection mode and the tap must not open an edit.
  EXPECT_TRUE(WaitUntil([&] { return page_->model().selection().count("localhost") == 0; }));
  Pump(200);
  EXPECT_EQ(host_->layerCount(), 0u) << "no edit dialog";
}

// A selectable row with nothing to do on a tap (outside selection mode) still offers its box.
TEST_F(ListInputPageTest, ARowWithoutATapStillTakesItsCheckBox) {
  int selects = 0;
  // The null last argument leaves the row without a tap action, while the callback before it
  // counts the ticks.
  DecorationListItem* row = SelectedDecorationListItem(
      "Alone", std::nullopt, false, false, [&] { ++selects; }, nullptr);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  column->append(*row);
  navigator_->push(*column, RouteKind::common);
  // The row must be on the top page, at rest and laid out, because the pointer is aimed at the
  // place where it stands.
  ASSERT_TRUE(WaitUntil(
      [&] { return navigator_->topPage() == column && navigator_->transition() >= 1 && row->get_width() > 0; }));
  auto* check = FindType<Gtk::CheckButton>(*row);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->is_sensitive());
  testing::PressAt(window_->gobj(), GTK_WIDGET(check->gobj()));
  ASSERT_TRUE(WaitUntil([&] { return selects == 1; }));
  testing::PressAt(window_->gobj(), GTK_WIDGET(row->gobj()), 0.3, 0.5);
  // Time for a second, unwanted call to arrive before the count is compared with 1.
  Pump(200);
  EXPECT_EQ(selects, 1) << "a tap beside the box does nothing";
}

// Return on a focused row acts as a tap. The edit refuses a value that another row holds, and an
// accepted one replaces the item at its own index instead of going to the end.
TEST_F(ListInputPageTest, ARowTappedOpensItsEditAndKeepsItsPlace) {
  using V = std::vector<std::string>;
  page_->rows()[0]->grab_focus();
  Press(XK_Return);
  TextField* field = OpenDialogField();
  ASSERT_TRUE(field);
  EXPECT_EQ(field->text(), "localhost");
  field->input().grab_focus();
  Press(XK_a, true);
  Type("home.lan");
  Press(XK_Return);
  EXPECT_EQ(field->error(), "Current Value already exists");
  Press(XK_a, true);
  Type("home.arpa");
  Press(XK_Return);
  // The dialog must be gone as well as the item changed, so that the list is compared after the
  // edit has ended.
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0 && page_->model().items()[0] == "home.arpa"; }));
  EXPECT_EQ(page_->model().items(), (V{"home.arpa", "home.lan"}));
}
// Runs on a map page pushed over the fixture's list page, with its own future for the entries it
// leaves with.
TEST_F(ListInputPageTest, TheMapPageKeepsKeysUniqueAndAnEditedEntryInItsPlace) {
  using E = std::vector<Entry>;
  auto* map =
      Gtk::make_managed<MapInputPage>("Hosts", E{{"router.lan", "192.168.1.1"}, {"nas.lan", "192.168.1.2"}}, Texts());
  auto result = navigator_->push(*map, RouteKind::common);
  ASSERT_TRUE(WaitUntil([&] { return navigator_->topPage() == map && navigator_->transition() >= 1; }));
  map->rows()[1]->grab_focus();
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && host_->top()->value() >= 1; }));
  // The search returns the first field in the dialog, which is the key's; the value's field comes
  // after it.
  TextField* key = FindType<TextField>(*host_->top());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->text(), "nas.lan");
  key->input().grab_focus();
  Press(XK_a, true);
  Type("router.lan");
  // Read without pressing Return: the key's error is already there after typing, whereas the list
  // page's tests submit before they look.
  EXPECT_EQ(key->error(), "Current Key already exists");
  Press(XK_a, true);
  Type("files.lan");
  Press(XK_Return);  // on to the value field
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));
  // The second Return submitted the value untouched, so the entry has a new key with its old value
  // and is still second.
  EXPECT_EQ(map->model().items(), (E{{"router.lan", "192.168.1.1"}, {"files.lan", "192.168.1.2"}}));
  EXPECT_TRUE(navigator_->back());
  ASSERT_TRUE(WaitUntil([&] { return result.IsDone(); }));
  EXPECT_EQ(std::any_cast<E>(*result.Value()), map->model().items());
}

// The last constructor argument makes the page read-only. Neither a tap on the row nor a tick of
// its box may change anything.
TEST_F(ListInputPageTest, AReadOnlyMapPageOffersNothingAndItsRowsDoNothing) {
  auto* map =
      Gtk::make_managed<MapInputPage>("Hosts", std::vector<Entry>{{"router.lan", "192.168.1.1"}}, Texts(), true);
  navigator_->push(*map, RouteKind::common);
  ASSERT_TRUE(WaitUntil([&] { return navigator_->topPage() == map && navigator_->transition() >= 1; }));
  EXPECT_FALSE(map->actions().get_visible());
  // A row that is alone is both the start and the end of its section.
  EXPECT_EQ(ItemPositionOf(*map->rows()[0]), ItemPosition::startAndEnd);
  map->rows()[0]->grab_focus();
  Press(XK_Return);
  // Long enough for an edit dialog to appear if Return had opened one.
  Pump(300);
  EXPECT_EQ(host_->layerCount(), 0u);
  auto* check = FindType<Gtk::CheckButton>(*map->rows()[0]);
  ASSERT_TRUE(check);
  check->grab_focus();
  Press(XK_space);
  EXPECT_TRUE(map->model().selection().empty());
}
#endif

}  // namespace
}  // namespace zelk::app::widgets
