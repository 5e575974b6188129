// The gallery as a user sees and drives it: pictured in light and dark at a wide and a mobile
// width, its controls reached with Tab and pressed with Space and Enter through the X server,
// and the pictures checked where the widgets fix their looks.
#include "app/widgets/gallery/gallery_testing.h"

#include "app/widgets/reorder/reorderable_list.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::widgets {
namespace {

using testing::Pump;
using testing::WaitUntil;

TEST_F(GalleryTest, LightAndDarkAtAWideAndAMobileWidth) {
  for (bool dark : {false, true}) {
    for (int width : {1000, 600}) {
      SCOPED_TRACE(std::string(dark ? "dark " : "light ") + std::to_string(width));
      Open(width, dark);
      const ColorScheme& s = Scheme();
      EXPECT_EQ(s.dark, dark);
      Gtk::Widget& host = gallery_->host();
      Shot shot(host, std::string("gallery-") + (dark ? "dark-" : "light-") + (width > 600 ? "wide" : "mobile"));

      // The app bar: 56 high, the title shown, the loading line along its bottom.
      graphene_rect_t bar = Bounds(gallery_->scaffold().appBarArea(), host);
      EXPECT_EQ(bar.size.height, 56);
      EXPECT_TRUE(gallery_->scaffold().titleLabel().get_mapped());
      graphene_rect_t line = Bounds(gallery_->scaffold().loadingLine(), host);
      EXPECT_EQ(line.origin.y + line.size.height, 56);
      // Along the line both the track and the sweeping bar show (the bar leaves the line
      // between two sweeps, so a few pictures are taken).
      bool track = false, sweep = false;
      for (int attempt = 0; attempt < 8 && !(track && sweep); ++attempt) {
        if (attempt) Pump(70);
        Shot line_shot(host, "");
        for (int x = 0; x < line_shot.width(); x += 2) {
          track = track || Near(line_shot.at(x, 54), Of(s.secondaryContainer));
          sweep = sweep || Near(line_shot.at(x, 54), Of(s.primary));
        }
      }
      EXPECT_TRUE(track && sweep) << "the loading line";

      // Cards: rounded corners on the surface, their fills by state, the error outline.
      const Pixel surface = Of(s.surface);
      auto card = [&](CommonCard& c) { return Bounds(c, host); };
      graphene_rect_t filled = card(gallery_->filledCard());
      const int fx = static_cast<int>(filled.origin.x), fy = static_cast<int>(filled.origin.y);
      EXPECT_PIXEL(shot.at(fx + 1, fy + 1), surface, "outside the filled card's rounded corner");
      EXPECT_PIXEL(shot.at(fx + 4, fy + static_cast<int>(filled.size.height) - 6), Of(s.surfaceContainerHigh),
                   "filled card");
      EXPECT_PIXEL(shot.at(fx + static_cast<int>(filled.size.width) / 2, fy + 1), Of(s.surfaceContainerHigh),
                   "filled card's top edge");
      graphene_rect_t selected = card(gallery_->selectedCard());
      EXPECT_PIXEL(shot.at(static_cast<int>(selected.origin.x) + 4,
                           static_cast<int>(selected.origin.y + selected.size.height) - 6),
                   Over(s.secondaryContainer.opacity80(), s.surface), "selected card");
      graphene_rect_t plain = card(gallery_->plainCard());
      EXPECT_PIXEL(
          shot.at(static_cast<int>(plain.origin.x) + 4, static_cast<int>(plain.origin.y + plain.size.height) - 6),
          Of(s.surfaceContainerLow), "plain card");
      graphene_rect_t error = card(gallery_->errorCard());
      const Pixel errorEdge =
          shot.at(static_cast<int>(error.origin.x), static_cast<int>(error.origin.y + error.size.height / 2));
      EXPECT_PIXEL(errorEdge, Over(s.error.opacity30(), s.surfaceContainerLow), "error card's outline");
      EXPECT_GT(errorEdge.r, errorEdge.b);

      // The empty state: the data drawing on its square in the secondary container colour.
      graphene_rect_t empty = Bounds(gallery_->emptyState(), host);
      if (empty.origin.y + 200 < shot.height()) {
        // Its illustration stands 160 square, centred, near the top of its box.
        bool shape = false;
        for (int y = static_cast<int>(empty.origin.y); y < empty.origin.y + empty.size.height && !shape; y += 2)
          shape =
              Near(shot.at(static_cast<int>(empty.origin.x + empty.size.width / 2 - 70), y), Of(s.secondaryContainer));
        EXPECT_TRUE(shape) << "the empty state's shape";
      }

      // The loading indicator: a primary shape inside its 48 square.
      graphene_rect_t spinner = Bounds(gallery_->loading(), host);
      EXPECT_EQ(gallery_->loading().side(), 48)
          << gallery_->loading().get_width() << "x" << gallery_->loading().get_height();
      if (spinner.origin.y + 48 < shot.height()) {
        int primary = 0;
        for (int y = 0; y < 48; ++y)
          for (int x = 0; x < 48; ++x)
            if (Near(shot.at(static_cast<int>(spinner.origin.x) + x, static_cast<int>(spinner.origin.y) + y),
                     Of(s.primary), 24))
              ++primary;
        EXPECT_GT(primary, 48 * 48 / 6) << "primary pixels of the indicator";
      }

      // The packing grid: the 4-column tile of 2 cells is square up to the gap.
      Gtk::Widget* tall = gallery_->grid().get_first_child()->get_next_sibling()->get_next_sibling();
      const double stride = (gallery_->grid().get_width() + 8) / 8.0;
      EXPECT_NEAR(tall->get_width(), 4 * stride - 8, 1);
      EXPECT_NEAR(tall->get_height(), 2 * stride - 8, 1);
      TearDown();
    }
  }
}

#ifdef ZELK_HAVE_XTEST
TEST_F(GalleryTest, AnOptionsRowPicksAValueWithTheKeyboardInADialogOverTheBlurredPage) {
  Open(1000, false);
  const ColorScheme& s = Scheme();
  Gtk::Widget& host = gallery_->host();
  gallery_->optionsRow().grab_focus();
  Pump(100);
  Shot before(host, "before-dialog");
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 1 && gallery_->host().top()->value() >= 1; }));
  Pump(100);
  Shot shot(host, "dialog-over-blur");
  // The barrier darkens everything and the page behind is blurred: the title's sharp text
  // loses far more contrast than darkening alone (0.62) would take.
  graphene_rect_t title = Bounds(gallery_->scaffold().titleLabel(), host);
  EXPECT_LT(Luma(shot.at(3, 3)), Luma(before.at(3, 3)) * 0.7);
  EXPECT_LT(Contrast(shot, title), Contrast(before, title) * 0.45);
  // The dialog: corners of 28 on its surface.
  Gdk::Rectangle panel = gallery_->host().top()->panelBox();
  EXPECT_PIXEL(shot.at(panel.get_x() + panel.get_width() / 2, panel.get_y() + 2), Of(s.surfaceContainerHigh),
               "dialog surface");
  EXPECT_FALSE(Near(shot.at(panel.get_x() + 2, panel.get_y() + 2), Of(s.surfaceContainerHigh)))
      << "the dialog's rounded corner";
  EXPECT_LE(panel.get_width(), 300 + 8 * 2 + 1);
  // The current option has the focus; Tab to the second one and choose it with Enter.
  ASSERT_NE(Focus(), nullptr);
  EXPECT_EQ(AccessibleNameOf(*Focus()), "Rule");
  Press(XK_Tab);
  ASSERT_NE(Focus(), nullptr);
  EXPECT_EQ(AccessibleNameOf(*Focus()), "Global");
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 0; }));
  ASSERT_EQ(gallery_->modeAnswers().size(), 1u);
  EXPECT_EQ(gallery_->modeAnswers()[0], GalleryMode::global);
  ASSERT_NE(gallery_->optionsRow().tile().subtitle(), nullptr);
  EXPECT_EQ(gallery_->optionsRow().tile().subtitle()->get_text(), "Global");
  // Opened again and dismissed with Escape: the row hears none and keeps its value.
  gallery_->optionsRow().grab_focus();
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 1; }));
  Press(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 0; }));
  ASSERT_EQ(gallery_->modeAnswers().size(), 2u);
  EXPECT_FALSE(gallery_->modeAnswers()[1].has_value());
  EXPECT_EQ(gallery_->mode(), GalleryMode::global);
}

TEST_F(GalleryTest, ASheetIsABottomSheetInTheMobileViewAndASideSheetInTheWideView) {
  for (int width : {600, 1000}) {
    SCOPED_TRACE(width);
    Open(width, width > 600);
    const ColorScheme& s = Scheme();
    gallery_->sheetButton().grab_focus();
    Press(XK_space);
    ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 1 && gallery_->host().top()->value() >= 1; }));
    Pump(100);
    Gtk::Widget& host = gallery_->host();
    Shot shot(host, width > 600 ? "side-sheet-wide" : "bottom-sheet-mobile");
    Gdk::Rectangle panel = gallery_->host().top()->panelBox();
    if (width <= 600) {
      EXPECT_EQ(gallery_->host().top()->options().kind, LayerKind::bottomSheet);
      EXPECT_EQ(panel.get_y() + panel.get_height(), host.get_height());
      EXPECT_EQ(panel.get_width(), width);
      EXPECT_PIXEL(shot.at(panel.get_width() / 2 + 30, panel.get_y() + 3), Of(s.surfaceContainerLow),
                   "bottom sheet's top edge");
      EXPECT_FALSE(Near(shot.at(2, panel.get_y() + 2), Of(s.surfaceContainerLow))) << "the sheet's rounded top corner";
      EXPECT_PIXEL(shot.at(panel.get_width() / 2, panel.get_y() + 8), Of(s.onSurfaceVariant), "the drag handle");
    } else {
      EXPECT_EQ(gallery_->host().top()->options().kind, LayerKind::sideSheet);
      EXPECT_EQ(panel.get_x(), width - 360);
      EXPECT_EQ(panel.get_width(), 360);
      EXPECT_EQ(panel.get_height(), host.get_height());
      EXPECT_PIXEL(shot.at(width - 4, host.get_height() - 4), Of(s.surface), "side sheet");
    }
    Gtk::Widget* global = FindNamed(*gallery_->host().top(), "Global");
    ASSERT_TRUE(global);
    EXPECT_EQ(SheetTypeOf(*global), width > 600 ? SheetType::sideSheet : SheetType::bottomSheet);
    EXPECT_EQ(SheetTopPadding(*global), width > 600 ? 10 : 64);
    EXPECT_EQ(SheetTypeOf(gallery_->sheetButton()), std::nullopt);
    Press(XK_Escape);
    ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 0; }));
    // Again, and an option picked with the keyboard closes the sheet with its value.
    gallery_->sheetButton().grab_focus();
    Press(XK_space);
    ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 1 && gallery_->host().top()->value() >= 1; }));
    FindNamed(*gallery_->host().top(), "Global")->grab_focus();
    Press(XK_Return);
    ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 0 && gallery_->sheetAnswers().size() == 2; }));
    EXPECT_EQ(gallery_->sheetAnswers()[0], std::nullopt);
    EXPECT_EQ(gallery_->sheetAnswers()[1], "Global");
    TearDown();
  }
}

TEST_F(GalleryTest, AnInputRowEditsItsTextInADialogThatRefusesAnEmptyOne) {
  TextField* field = OpenInputDialog();
  ASSERT_TRUE(field);
  EXPECT_EQ(field->text(), gallery_->testUrl());
  field->input().grab_focus();
  // Emptied with the keyboard: Enter shows the validator's text and the dialog stays.
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  KeyCode control = XKeysymToKeycode(x, XK_Control_L);
  XTestFakeKeyEvent(x, control, true, 0);
  Press(XK_a);
  XTestFakeKeyEvent(x, control, false, 0);
  Press(XK_BackSpace);
  ASSERT_TRUE(WaitUntil([&] { return field->text().empty(); }, 30000));
  Press(XK_Return);
  Pump(100);
  EXPECT_EQ(field->error(), "Test URL cannot be empty");
  EXPECT_EQ(gallery_->host().layerCount(), 1u);
  Shot(gallery_->host(), "input-dialog-error");
  for (KeySym k : {XK_e, XK_x, XK_a, XK_m, XK_p, XK_l, XK_e}) Press(k);
  EXPECT_EQ(field->error(), std::nullopt);
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 0 && gallery_->testUrl() == "example"; }));
  EXPECT_EQ(gallery_->inputRow().tile().subtitle()->get_text().raw(), "example");
}

// The input dialog's field wraps a long text and grows with it, one line at a time, up to five
// lines; past them it scrolls inside. Enter submits the whole text, which has no line breaks.
TEST_F(GalleryTest, TheInputDialogsFieldGrowsWithItsTextUpToFiveLinesThenScrolls) {
  TextField* field = OpenInputDialog();
  ASSERT_TRUE(field);
  ASSERT_NE(field->textView(), nullptr);
  const int line = field->lineHeight();
  ASSERT_GT(line, 10);
  auto lines = [&] { return static_cast<double>(field->textHeight()) / line; };
  const double one = lines();
  EXPECT_LT(one, 2.0) << "a short text takes one line (the field keeps the height of a one-line field)";
  // Typed at the end through the keyboard until the text wraps onto a second line.
  field->input().grab_focus();
  Press(XK_End, XK_Control_L);
  auto buffer = field->textView()->get_buffer();
  buffer->insert(buffer->end(), "/a-long-path-that-goes-on");
  while (lines() < one + 0.5 && buffer->get_char_count() < 400) {
    for (KeySym k : {XK_slash, XK_p, XK_a, XK_t, XK_h}) Press(k);
  }
  EXPECT_TRUE(WaitUntil([&] { return lines() >= one + 0.4; }, 30000)) << "a wrapped line grows the field: " << lines();
  for (int i = 0; i < 30; ++i) buffer->insert(buffer->end(), "/more-of-the-path");
  ASSERT_TRUE(WaitUntil([&] { return lines() > 4.5; }, 30000)) << lines();
  Pump(200);
  const int five = field->textHeight();
  EXPECT_LE(lines(), 5.0) << "five lines at most";
  for (int i = 0; i < 30; ++i) buffer->insert(buffer->end(), "/more-of-the-path");
  Pump(300);
  EXPECT_EQ(field->textHeight(), five) << "more text no longer grows it";
  auto scroll = dynamic_cast<Gtk::ScrolledWindow*>(field->textView()->get_parent());
  ASSERT_NE(scroll, nullptr);
  EXPECT_GT(scroll->get_vadjustment()->get_upper(), scroll->get_vadjustment()->get_page_size() + line)
      << "the rest scrolls inside the field";
  Shot shot(gallery_->host(), "input-dialog-five-lines");
  const std::string typed = field->text();
  EXPECT_EQ(typed.find('\n'), std::string::npos);
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 0; }));
  EXPECT_EQ(gallery_->testUrl(), typed);
}

// Where a picture of a chevron alone (on nothing, read back as black) has its ink: above (> 0)
// or below (< 0) its middle.
double InkAbove(const Shot& shot) {
  const Pixel ground{0, 0, 0};
  double above = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (!Near(shot.at(x, y), ground, 40)) above += y < shot.height() / 2 ? 1 : -1;
  return above;
}

TEST_F(GalleryTest, TheExpandButtonTurnsItsChevronAndTheStatusCrossFades) {
  Open(1000, false);
  EXPECT_GT(InkAbove(Shot(gallery_->expandIcon(), "chevron-collapsed")), 0) << "pointing down";
  // The layers as the press leaves them (this handler runs after the gallery's): a loaded
  // machine may end the cross-fade before Press returns.
  size_t layersOnPress = 0;
  gallery_->expandButton().signal_clicked().connect([&] { layersOnPress = gallery_->status().layers(); });
  gallery_->expandButton().grab_focus();
  Press(XK_space);
  EXPECT_TRUE(gallery_->expandIcon().expanded());
  EXPECT_EQ(layersOnPress, 2u) << "the old and the new status cross-fade";
  ASSERT_TRUE(WaitUntil([&] { return gallery_->expandIcon().turns() == 0.5 && gallery_->status().layers() == 1; }));
  EXPECT_EQ(static_cast<Gtk::Label*>(gallery_->status().current())->get_text().raw(), "Expanded");
  EXPECT_LT(InkAbove(Shot(gallery_->expandIcon(), "chevron-expanded")), 0) << "turned to point up";
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->expandIcon().turns() == 0 && gallery_->status().layers() == 1; }));
  EXPECT_EQ(static_cast<Gtk::Label*>(gallery_->status().current())->get_text().raw(), "Collapsed");
}

TEST_F(GalleryTest, TheListPageShowsItsRowsAsOneSectionAndHandsTheListBack) {
  ASSERT_NO_FATAL_FAILURE(OpenListPage());
  const ColorScheme& s = Scheme();
  ListInputPage& page = *gallery_->listPage();
  Shot shot(gallery_->host(), "list-page-mobile");
  // The rows joined as one section: rounded at its outer corners only, with the page's
  // surface around them.
  graphene_rect_t first = Bounds(*page.rows()[0], gallery_->host());
  graphene_rect_t last = Bounds(*page.rows()[2], gallery_->host());
  EXPECT_EQ(first.origin.x, 16);
  EXPECT_FALSE(Near(shot.at(static_cast<int>(first.origin.x) + 1, static_cast<int>(first.origin.y) + 1),
                    shot.at(static_cast<int>(first.origin.x) + 20, static_cast<int>(first.origin.y) + 20)))
      << "the section's rounded top corner";
  EXPECT_PIXEL(shot.at(8, static_cast<int>(last.origin.y + last.size.height) - 2), Of(s.surface), "beside the section");
  // Back hands the list over as it is.
  Press(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return !gallery_->listPage(); }));
  EXPECT_EQ(gallery_->bypass(), (std::vector<std::string>{"localhost", "home.lan", "192.168.0.0/16"}));
  EXPECT_TRUE(WaitUntil([&] { return gallery_->navigator().pageCount() == 1; }));
}

// A long press lifts a row, the drag carries it past the others, which make room, and the
// release puts it there; the page hands the new order back.
TEST_F(GalleryTest, ALongPressedRowIsDraggedToAnotherPlaceOfTheListPage) {
  ASSERT_NO_FATAL_FAILURE(OpenListPage());
  ListInputPage& page = *gallery_->listPage();
  auto* list = dynamic_cast<ReorderableList*>(page.rows()[0]->get_parent());
  ASSERT_NE(list, nullptr);
  const graphene_rect_t first = Bounds(*page.rows()[0], *window_);
  const graphene_rect_t third = Bounds(*page.rows()[2], *window_);
  const int x0 = static_cast<int>(first.origin.x + first.size.width / 2);
  const int y0 = static_cast<int>(first.origin.y + first.size.height / 2);
  const int y1 = static_cast<int>(third.origin.y + third.size.height / 2) + 6;  // past the last row's centre

  testing::XPointer pointer(window_->gobj());
  pointer.move(x0, y0, 30);
  pointer.button(1, true, 30);
  ASSERT_TRUE(WaitUntil([&] { return list->dragged() == std::optional<size_t>(0); }, 30000))
      << "the long press lifts it";
  for (int y = y0; y <= y1; y += 8) pointer.move(x0, y, 16);
  pointer.move(x0, y1, 60);
  {
    Shot shot(*window_, "row-dragged");
    graphene_rect_t lifted = Bounds(*page.rows()[0], *window_);
    graphene_rect_t moved = Bounds(*page.rows()[2], *window_);
    EXPECT_NEAR(lifted.size.width, first.size.width * ReorderableList::kLiftScale, 0.5) << "drawn 2 % larger";
    EXPECT_NEAR(lifted.origin.y + lifted.size.height / 2, y1, 2.0) << "it follows the pointer";
    EXPECT_NEAR(moved.origin.y, third.origin.y - first.size.height, 0.5) << "the last row makes room above it";
    EXPECT_GT(Contrast(shot, lifted), 40) << "the lifted row is drawn";
  }
  pointer.button(1, false, 30);
  ASSERT_TRUE(WaitUntil([&] { return !list->dragged() && page.model().items().front() == "home.lan"; }, 30000));
  EXPECT_EQ(page.model().items(), (std::vector<std::string>{"home.lan", "192.168.0.0/16", "localhost"}));
  EXPECT_EQ(gallery_->host().layerCount(), 0u) << "the long press opened no edit dialog";
  // A plain click is still the row's own: it edits the row.
  pointer.move(x0, y0, 30);
  pointer.click(30, 30);
  EXPECT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 1; }, 30000));
  EXPECT_FALSE(list->dragged());
  Press(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 0; }));
  Press(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return !gallery_->listPage(); }));
  EXPECT_EQ(gallery_->bypass(), (std::vector<std::string>{"home.lan", "192.168.0.0/16", "localhost"}));
}

TEST_F(GalleryTest, AnOpenSearchIsALayerThatTheBackActionClosesBeforeAnything) {
  Open(1000, false);
  Navigator& navigator = gallery_->navigator();
  Route& home = *navigator.stack().top();
  gallery_->scaffold().searchButton()->grab_focus();
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->scaffold().searching() && home.entryCount() == 1; }));
  // The window's back action (the navigator's) closes the search, and then finds nothing to do
  // on the home page.
  EXPECT_TRUE(navigator.back());
  EXPECT_TRUE(WaitUntil([&] { return !gallery_->scaffold().searching(); }));
  EXPECT_EQ(home.entryCount(), 0u);
  EXPECT_FALSE(navigator.back());
  EXPECT_EQ(navigator.pageCount(), 1u);
  // Escape in the field closes it the same way, and leaves no entry behind.
  gallery_->scaffold().searchButton()->grab_focus();
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->scaffold().searching() && home.entryCount() == 1; }));
  Press(XK_Escape);
  EXPECT_TRUE(WaitUntil([&] { return !gallery_->scaffold().searching(); }));
  EXPECT_EQ(home.entryCount(), 0u);
}

TEST_F(GalleryTest, APageIsPushedInTheMobileViewAndIsASideSheetInTheWideView) {
  // Mobile: the page enters over the gallery, with a back button in its app bar.
  Open(600, false);
  const ColorScheme& s = Scheme();
  Navigator& navigator = gallery_->navigator();
  auto open = [&] {
    gallery_->pageButton().grab_focus();
    Press(XK_space);
    ASSERT_TRUE(WaitUntil([&] { return navigator.pageCount() == 2 && navigator.transition() >= 1; }));
    Pump(50);
  };
  auto settled = [&](size_t answers) {
    return WaitUntil([&] { return navigator.pageCount() == 1 && gallery_->sheetAnswers().size() == answers; });
  };
  open();
  Gtk::Widget& page = *navigator.topPage();
  EXPECT_EQ(gallery_->host().layerCount(), 0u);
  EXPECT_EQ(SheetTypeOf(page), SheetType::page);
  EXPECT_EQ(SheetTopPadding(page), 10);
  EXPECT_EQ(page.get_width(), 600);
  EXPECT_EQ(page.get_height(), navigator.get_height());
  {
    Shot shot(gallery_->host(), "page-mobile");
    EXPECT_PIXEL(shot.at(300, 30), Of(s.surface), "the page's app bar");
    EXPECT_PIXEL(shot.at(590, 750), Of(s.surface), "the page covers the gallery");
  }
  Gtk::Widget* back = FindNamed(page, "Back");
  ASSERT_TRUE(back);
  EXPECT_LT(Bounds(*back, page).origin.y + Bounds(*back, page).size.height, 56);
  // Escape leaves the page, and so does its back button.
  Press(XK_Escape);
  ASSERT_TRUE(settled(1));
  open();
  FindNamed(*navigator.topPage(), "Back")->grab_focus();
  Press(XK_space);
  ASSERT_TRUE(settled(2));
  open();
  FindNamed(*navigator.topPage(), "Direct")->grab_focus();
  Press(XK_Return);
  ASSERT_TRUE(settled(3));
  EXPECT_EQ(gallery_->sheetAnswers(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "Direct"}));
  EXPECT_EQ(Focus() ? Focus()->get_root() : nullptr, window_.get());
  TearDown();

  // Wide: a side sheet 360 wide over the gallery, which stays the only page.
  Open(1000, false);
  gallery_->pageButton().grab_focus();
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 1 && gallery_->host().top()->value() >= 1; }));
  EXPECT_EQ(gallery_->navigator().pageCount(), 1u);
  Gdk::Rectangle panel = gallery_->host().top()->panelBox();
  EXPECT_EQ(panel.get_x(), 1000 - 360);
  EXPECT_EQ(panel.get_width(), 360);
  Gtk::Widget* direct = FindNamed(*gallery_->host().top(), "Direct");
  ASSERT_TRUE(direct);
  EXPECT_EQ(SheetTypeOf(*direct), SheetType::sideSheet);
  EXPECT_EQ(FindNamed(*gallery_->host().top(), "Back"), nullptr);
  ASSERT_TRUE(FindNamed(*gallery_->host().top(), "Close"));
  Shot(gallery_->host(), "page-side-sheet-wide");
  direct->grab_focus();
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 0 && gallery_->sheetAnswers().size() == 1; }));
  EXPECT_EQ(gallery_->sheetAnswers()[0], "Direct");
}

TEST_F(GalleryTest, TheContainerRowGrowsIntoItsPageAndShrinksBackIntoTheRow) {
  Open(600, false);
  const ColorScheme& s = Scheme();
  Navigator& navigator = gallery_->navigator();
  OpenContainer& container = gallery_->container();
  Gtk::Widget& row = container.closed();
  row.grab_focus();
  Pump(100);
  Gtk::ScrolledWindow& scroller = gallery_->scroller();
  scroller.get_vadjustment()->set_value(Bounds(row, *scroller.get_child()).origin.y - 250);
  ASSERT_TRUE(WaitUntil([&] {
    graphene_rect_t b = Bounds(row, navigator);
    return b.origin.y > 80 && b.origin.y + b.size.height < navigator.get_height() - 80;
  }));
  Pump(300);
  const graphene_rect_t rowBox = Bounds(row, navigator);
  const int width = navigator.get_width(), height = navigator.get_height();
  Shot before(gallery_->host(), "");

  // On the way: the box has grown past the row but not to the navigator, the page fading in.
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return container.page() && navigator.transition() > 0.3; }));
  ASSERT_LT(navigator.transition(), 1) << "the opening ended before it was pictured";
  const ContainerFrame f = container.page()->frame();
  Shot mid(gallery_->host(), "container-transform-mid");
  EXPECT_TRUE(container.placeholder()) << "an empty box stands in for the row";
  EXPECT_NEAR(container.page()->begin().y, rowBox.origin.y, 0.5);
  EXPECT_NEAR(container.page()->begin().height, rowBox.size.height, 0.5);
  EXPECT_GT(f.bounds.height, rowBox.size.height + 100);
  EXPECT_LT(f.bounds.height, height - 2);
  EXPECT_GT(f.bounds.y, 1);
  EXPECT_LT(f.bounds.y, rowBox.origin.y);
  EXPECT_GE(f.openOpacity, 0.5);
  // Inside the box the page's empty lower part, one surface colour over whatever was there.
  const graphene_rect_t blank =
      GRAPHENE_RECT_INIT(static_cast<float>(f.bounds.x + 10), static_cast<float>(f.bounds.y + 300),
                         static_cast<float>(f.bounds.width - 20), static_cast<float>(f.bounds.height - 310));
  ASSERT_GT(blank.size.height, 20);
  EXPECT_LT(Contrast(mid, blank), 3);
  EXPECT_PIXEL(
      mid.at(static_cast<int>(f.bounds.x + f.bounds.width / 2), static_cast<int>(f.bounds.y + f.bounds.height - 20)),
      Of(s.surface), "the growing box");
  // Above the box the gallery's app bar is as it was (its loading line at the bottom runs).
  int same = 0, seen = 0;
  for (int y = 2; y < std::min(f.bounds.y - 2, 48.0); y += 3)
    for (int x = 0; x < width; x += 5, ++seen) same += Near(mid.at(x, y), before.at(x, y), 2);
  ASSERT_GT(seen, 0);
  EXPECT_EQ(same, seen) << "outside the box nothing moved";

  // Open: the page alone over the whole navigator, the row kept but neither drawn nor reachable.
  ASSERT_TRUE(WaitUntil([&] { return navigator.transition() >= 1 && !container.closedVisible(); }));
  EXPECT_FALSE(container.placeholder());
  EXPECT_FALSE(row.get_can_target());
  ASSERT_TRUE(FindNamed(*navigator.topPage(), "Done"));
  {
    Shot open(gallery_->host(), "container-transform-open");
    EXPECT_PIXEL(open.at(width / 2, height - 40), Of(s.surface), "the page fills the navigator");
  }

  // Escape closes it without a value; the box shrinks back exactly into the row.
  Press(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return container.page() && container.placeholder(); }));
  ASSERT_TRUE(WaitUntil([&] { return !container.page() || container.page()->frame().bounds.height < height - 50; }));
  if (container.page()) {
    EXPECT_NEAR(container.page()->begin().y, Bounds(row, navigator).origin.y, 0.5);
    EXPECT_NEAR(container.page()->begin().width, rowBox.size.width, 0.5);
  }
  ASSERT_TRUE(WaitUntil([&] { return navigator.pageCount() == 1 && gallery_->containerAnswers().size() == 1; }));
  EXPECT_TRUE(container.closedVisible());
  EXPECT_FALSE(container.placeholder());
  EXPECT_TRUE(row.get_can_target());

  // Opened again and closed with Done: onClosed hears the page's answer, once. The list scrolled
  // while the page was open, and the box shrinks into the row where it is now.
  row.grab_focus();
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return navigator.transition() >= 1 && navigator.pageCount() == 2; }));
  scroller.get_vadjustment()->set_value(scroller.get_vadjustment()->get_value() - 60);
  Gtk::Widget* done = FindNamed(*navigator.topPage(), "Done");
  ASSERT_TRUE(done);
  done->grab_focus();
  Press(XK_Return);
  ASSERT_TRUE(
      WaitUntil([&] { return !container.page() || std::abs(container.page()->begin().y - rowBox.origin.y) > 30; }));
  ASSERT_TRUE(container.page()) << "closed before the new place was measured";
  EXPECT_NEAR(container.page()->begin().y, rowBox.origin.y + 60, 0.5);
  EXPECT_NEAR(container.page()->begin().y, Bounds(row, navigator).origin.y, 0.5);
  ASSERT_TRUE(WaitUntil([&] { return navigator.pageCount() == 1 && gallery_->containerAnswers().size() == 2; }));
  Pump(100);
  EXPECT_EQ(gallery_->containerAnswers(), (std::vector<std::optional<std::string>>{std::nullopt, "done"}));
  EXPECT_TRUE(container.closedVisible());
}

TEST_F(GalleryTest, TabReachesEveryControlEachNamedAndSpaceTogglesARow) {
  Open(1000, false);
  std::set<Gtk::Widget*> reached;
  window_->child_focus(Gtk::DirectionType::TAB_FORWARD);
  for (int i = 0; i < 80; ++i) {
    if (Gtk::Widget* f = Focus()) reached.insert(f);
    Press(XK_Tab);
  }
  for (Gtk::Widget* control : gallery_->controls()) {
    EXPECT_TRUE(reached.count(control)) << G_OBJECT_TYPE_NAME(control->gobj()) << " " << AccessibleNameOf(*control);
    EXPECT_FALSE(AccessibleNameOf(*control).empty()) << G_OBJECT_TYPE_NAME(control->gobj());
  }
  EXPECT_FALSE(reached.count(&gallery_->disabledCard()));
  gallery_->toggleRow().grab_focus();
  ASSERT_TRUE(gallery_->toggled());
  ASSERT_EQ(Focus(), &gallery_->toggleRow());
  Press(XK_space);
  EXPECT_TRUE(WaitUntil([&] { return !gallery_->toggled(); }, 30000));
  Pump(300);
  EXPECT_FALSE(gallery_->toggled());
  EXPECT_FALSE(gallery_->toggleRow().toggleSwitch()->get_active()) << gallery_->toggleRow().toggleSwitch()->get_state();
}

// The mouse drags the page like a finger: the page follows the pointer, and let go while moving
// it flings on, slowing to rest where the clamping physics puts it, and stops dead at the end.
TEST_F(GalleryTest, ThePageFollowsAMouseDragAndFlingsOnToAStopAtItsEnd) {
  Open(1000, false);
  testing::XPointer pointer(window_->gobj());
  auto move = [&](int px, int py) { pointer.move(px, py, 16); };
  auto button = [&](bool down) { pointer.button(1, down, 16); };
  auto adjustment = gallery_->scroller().get_vadjustment();
  DragScroll& drag = gallery_->dragScroll();
  const double maxValue = adjustment->get_upper() - adjustment->get_page_size();
  ASSERT_GT(maxValue, 1000);
  // A drag of 300 pixels up, starting on the page's rows; then 90 more in 48 ms, let go while
  // moving.
  auto dragUp = [&](int fromY) {
    move(900, fromY);
    button(true);
    for (int y = fromY - 30; y >= fromY - 300; y -= 30) move(900, y);
  };
  auto letGoMoving = [&](int fromY) { pointer.flick(900, fromY - 300, -90, 3, 16, 16); };
  dragUp(600);
  EXPECT_TRUE(WaitUntil([&] { return drag.dragging() && std::abs(adjustment->get_value() - 300) < 1.0; }, 30000))
      << "the page follows the pointer: " << adjustment->get_value();
  const double released = adjustment->get_value() + 90;
  letGoMoving(600);
  ASSERT_TRUE(WaitUntil([&] { return drag.lastFling().has_value() && !drag.flinging(); }, 30000));
  EXPECT_NEAR(drag.lastFling()->x(0), released, 1.0) << "it flings on from where it was let go";
  EXPECT_GT(drag.lastFling()->end(), released + 5) << "let go while moving, it flings on";
  EXPECT_NEAR(adjustment->get_value(), std::min(drag.lastFling()->end(), maxValue), 1e-6)
      << "it comes to rest where the fling ends";
  EXPECT_EQ(gallery_->host().layerCount(), 0u) << "a drag over a row opens nothing";

  // Close to the end: the fling stops dead at it.
  adjustment->set_value(maxValue - 410);  // let go 20 short of the end
  Pump(50);
  dragUp(600);
  letGoMoving(600);
  ASSERT_TRUE(WaitUntil([&] { return !drag.dragging() && !drag.flinging(); }, 30000));
  if (drag.lastFling()->end() > maxValue) {
    EXPECT_EQ(adjustment->get_value(), maxValue);
  } else {
    EXPECT_NEAR(adjustment->get_value(), drag.lastFling()->end(), 1e-6);
  }
  Pump(100);
  EXPECT_EQ(adjustment->get_value(), std::min(drag.lastFling()->end(), maxValue)) << "no spring back";
  Shot shot(*window_, "flung_to_the_end");
  graphene_rect_t empty = Bounds(gallery_->emptyState(), *window_);
  EXPECT_LE(empty.origin.y + empty.size.height, window_->get_height() + 24.0) << "the page's end is in view";
  EXPECT_GT(Contrast(shot, empty), 40) << "the empty state is drawn";
}

// A floating button keeps 72 pixels clear at the bottom of the content, on top of the room
// the scaffold itself was given, and is lifted by that room; wheel turns down fold it and up
// unfold it. Without a button the content gets no room of its own.
TEST_F(GalleryTest, AFloatingButtonKeepsRoomAtTheBottomOfTheContentAboveWhatTheScaffoldWasGiven) {
  const struct {
    double given;
    bool fab;
    double inset;
  } cases[] = {{0, true, 72}, {24, true, 96}, {24, false, 24}, {0, false, 0}};
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PublishTheme(ColorScheme::FromSeed(kDefaultSeed, colour::SchemeVariant::tonalSpot, false), 1.0, context);
  g_object_unref(context);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.given) + (c.fab ? " with a button" : " without"));
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(400, 500);
    auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    for (int i = 0; i < 40; ++i) rows->append(*Gtk::make_managed<Gtk::Label>("row " + std::to_string(i)));
    auto* body = Gtk::make_managed<Gtk::ScrolledWindow>();
    body->set_child(*rows);
    Gtk::Button* fab = nullptr;
    CommonScaffoldOptions o;
    o.title = "Profiles";
    if (c.fab) {
      fab = Gtk::make_managed<Gtk::Button>("Add");
      fab->add_css_class("filled");
      o.floatingActionButton = fab;
    }
    auto* scaffold = Gtk::make_managed<CommonScaffold>(*body, o);
    auto* outer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    outer->append(*scaffold);
    if (c.given > 0) Scope<BottomInset>::Attach(*outer, BottomInset{c.given});
    window_->set_child(*outer);
    window_->present();
    ASSERT_TRUE(WaitUntil([&] { return scaffold->get_height() == 500 && rows->get_height() > 0; }));
    Pump(100);
    EXPECT_EQ(BottomInsetOf(*rows), c.inset);
    if (!c.fab) {
      window_->destroy();
      continue;
    }
    graphene_rect_t b = Bounds(*fab, *window_);
    EXPECT_EQ(b.origin.x + b.size.width, 400 - 16) << "16 from the right edge";
    EXPECT_EQ(b.origin.y + b.size.height, 500 - 16 - c.given) << "16 above the bottom, lifted by the room given";
    {
      Shot shot(*window_, c.given > 0 ? "floating-button-lifted" : "floating-button");
      EXPECT_PIXEL(shot.at(static_cast<int>(b.origin.x + b.size.width / 2), static_cast<int>(b.origin.y + 3)),
                   Of(Scheme().primary), "the button is drawn above the content");
    }
    auto extended = [&] { return Scope<FabExtended>::Find(*fab) && Scope<FabExtended>::Find(*fab)->isExtended; };
    EXPECT_TRUE(extended());
    testing::XPointer pointer(window_->gobj());
    pointer.move(100, 250, 30);
    pointer.button(5, true, 0);
    pointer.button(5, false, 30);
    EXPECT_TRUE(WaitUntil([&] { return !extended(); }, 30000)) << "scrolled toward the end, it folds";
    EXPECT_TRUE(WaitUntil([&] { return body->get_vadjustment()->get_value() > 0; }, 30000))
        << "and the content scrolls";
    pointer.button(4, true, 0);
    pointer.button(4, false, 30);
    EXPECT_TRUE(WaitUntil([&] { return extended(); }, 30000)) << "and toward the start it unfolds";
    window_->destroy();
  }
}

// Past the page's last control Tab goes on outside the page (round to the app bar), and Shift+Tab
// and the Up arrow before its first control do the same, instead of going round inside the page.
TEST_F(GalleryTest, KeyboardTraversalLeavesThePageAtItsEndsInsteadOfGoingRoundInside) {
  Open(1000, false);
  Gtk::Widget& page = gallery_->pageScope();
  auto inPage = [&](Gtk::Widget* w) { return w && (w == &page || w->is_ancestor(page)); };
  std::vector<Gtk::Widget*> controls = gallery_->controls();
  std::vector<Gtk::Widget*> pageControls;
  for (Gtk::Widget* c : controls)
    if (inPage(c)) pageControls.push_back(c);
  ASSERT_GE(pageControls.size(), 3u);
  ASSERT_FALSE(inPage(controls.front()));
  Gtk::Widget* first = pageControls.front();
  Gtk::Widget* last = pageControls.back();

  last->grab_focus();
  ASSERT_EQ(Focus(), last);
  Press(XK_Tab);
  ASSERT_TRUE(WaitUntil([&] { return Focus() != last; }, 30000));
  EXPECT_FALSE(inPage(Focus())) << G_OBJECT_TYPE_NAME(Focus()->gobj()) << " " << AccessibleNameOf(*Focus());
  EXPECT_EQ(Focus(), controls.front()) << AccessibleNameOf(*Focus());
  {
    Shot shot(*window_, "focus_past_the_page");
    // The focus ring of the search button in the app bar, above the page.
    graphene_rect_t b = Bounds(*controls.front(), *window_);
    graphene_rect_t p = Bounds(page, *window_);
    EXPECT_LT(b.origin.y + b.size.height, p.origin.y + 1);
    EXPECT_GT(Contrast(shot, b), 40) << "the focused search button is drawn";
  }
  Press(XK_Tab);
  EXPECT_TRUE(WaitUntil([&] { return Focus() != controls.front(); }, 30000));
  EXPECT_FALSE(inPage(Focus())) << "the theme button comes before the page";

  for (KeySym key : {XK_Tab, XK_Up}) {
    first->grab_focus();
    ASSERT_EQ(Focus(), first);
    Press(key, key == XK_Tab ? XK_Shift_L : NoSymbol);
    ASSERT_TRUE(WaitUntil([&] { return Focus() != first; }, 30000)) << XKeysymToString(key);
    EXPECT_FALSE(inPage(Focus())) << XKeysymToString(key) << ": " << G_OBJECT_TYPE_NAME(Focus()->gobj()) << " "
                                  << AccessibleNameOf(*Focus());
    EXPECT_NE(Focus(), last) << XKeysymToString(key);
  }
}
#endif

}  // namespace
}  // namespace zelk::app::widgets
