// The gallery's looks that its widgets fix, read from pictures: the corner radii of cards,
// sections, dialogs and bottom sheets; the app bar while it searches, with its keyword
// chips; the texts, marks and masked control; the map page.
#include "app/widgets/gallery/gallery_testing.h"

#include <gtkmm/checkbutton.h>

#include "app/widgets/theme/shape.h"

namespace zelk::app::widgets {
namespace {

using testing::Pump;
using testing::WaitUntil;

// The first shown widget of type T under `root` that `accept` takes.
template <class T>
T* FindOf(Gtk::Widget& root, const std::function<bool(T&)>& accept = nullptr) {
  if (!root.get_visible()) return nullptr;
  if (auto* found = dynamic_cast<T*>(&root); found && (!accept || accept(*found))) return found;
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (T* found = FindOf<T>(*c, accept)) return found;
  return nullptr;
}

// Scrolls the gallery so that `widget` stands `top` below the page's top, or as near as the
// page's end allows, and waits until it is drawn there.
void ScrollTo(Gallery& gallery, Gtk::Widget& widget, double top) {
  Gtk::ScrolledWindow& scroller = gallery.scroller();
  auto adjustment = scroller.get_vadjustment();
  const double want = std::clamp(Bounds(widget, *scroller.get_child()).origin.y - top, 0.0,
                                 adjustment->get_upper() - adjustment->get_page_size());
  adjustment->set_value(want);
  ASSERT_TRUE(WaitUntil([&] { return std::abs(adjustment->get_value() - want) < 0.5 && widget.get_mapped(); }));
  Pump(100);
}

double Distance(Pixel a, Pixel b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

// The length of a corner's curve along each edge: 1.2 times the radius, at most half the
// shorter side (as the shapes draw it).
double ShadowSpan(const graphene_rect_t& box, double radius) {
  return std::min(radius * 1.2, static_cast<double>(std::min(box.size.width, box.size.height)) / 2);
}

// How many pixels of the two top corners of `box` lie on the wrong side of a rounded
// superellipse with `radius` at its top corners, near its outline: pixels wholly inside it but
// within 3 of its outside must be nearer `fill` than `around`; pixels wholly outside it nearer `around`. Pixels the
// outline crosses are not counted, nor content further inside.
int TopCornerMisses(const Shot& shot, const graphene_rect_t& box, double radius, Pixel fill, Pixel around) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  cairo_t* outer = cairo_create(surface);
  const Rect r{box.origin.x, box.origin.y, box.size.width, box.size.height};
  const BorderRadius corners = AppRadius::vertical(radius, 0);
  AppendSquircle(outer, r, corners);
  const int span = static_cast<int>(std::ceil(ShadowSpan(box, std::max(radius, 1.0)))) + 2;
  int misses = 0;
  for (int right = 0; right < 2; ++right)
    for (int dy = -2; dy < span; ++dy)
      for (int dx = -2; dx < span; ++dx) {
        const int x = right ? static_cast<int>(std::ceil(box.origin.x + box.size.width)) - 1 - dx
                            : static_cast<int>(std::floor(box.origin.x)) + dx;
        const int y = static_cast<int>(std::floor(box.origin.y)) + dy;
        if (x < 0 || y < 0 || x >= shot.width() || y >= shot.height()) continue;
        int in = 0, out = 0;
        for (double cy : {0.0, 1.0})
          for (double cx : {0.0, 1.0}) {
            in += cairo_in_fill(outer, x + cx, y + cy);
            out += !cairo_in_fill(outer, x + cx, y + cy);
          }
        const double outward = right ? 3.5 : -3.5;
        const bool nearEdge = !cairo_in_fill(outer, x + 0.5 + outward, y + 0.5) ||
                              !cairo_in_fill(outer, x + 0.5, y - 3) || !cairo_in_fill(outer, x + 0.5 + outward, y - 3);
        const Pixel p = shot.at(x, y);
        const bool nearerFill = Distance(p, fill) < Distance(p, around);
        if ((in == 4 && nearEdge && !nearerFill) || (out == 4 && nearerFill)) ++misses;
      }
  cairo_destroy(outer);
  cairo_surface_destroy(surface);
  return misses;
}

// The corners have the radius: no pixel on the wrong side of it, and some with a radius
// clearly smaller or larger (where the box leaves room for a longer curve), so that the check
// tells radii apart. (A chip's 8 on its 17 high box strays about a pixel from a square corner,
// less than a picture can tell, so chips are not checked here.)
void ExpectTopRadius(const Shot& shot, const graphene_rect_t& box, double radius, Pixel fill, Pixel around,
                     const std::string& what) {
  EXPECT_EQ(TopCornerMisses(shot, box, radius, fill, around), 0) << what << " has corners of " << radius;
  const double smaller = radius * 0.6;
  EXPECT_GT(TopCornerMisses(shot, box, smaller, fill, around), 0) << what << ": the check sees a radius of " << smaller;
  const double larger = radius * 1.5;
  if (ShadowSpan(box, larger) - ShadowSpan(box, radius) >= 3)
    EXPECT_GT(TopCornerMisses(shot, box, larger, fill, around), 0) << what << ": the check sees a radius of " << larger;
}

#ifdef ZELK_HAVE_XTEST
TEST_F(GalleryTest, CardsChipsSectionsDialogsAndSheetsHaveTheirRadii) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Open(1000, dark);
    const ColorScheme& s = Scheme();
    Gtk::Widget& host = gallery_->host();
    Gtk::Widget* first = FindNamed(host, "First, First row of a section");
    ASSERT_TRUE(first);
    ASSERT_NO_FATAL_FAILURE(ScrollTo(*gallery_, gallery_->filledCard(), 16));
    {
      Shot shot(host, std::string("radii-") + (dark ? "dark" : "light"));
      ExpectTopRadius(shot, Bounds(gallery_->filledCard(), host), 16, Of(s.surfaceContainerHigh), Of(s.surface),
                      "a card");
    }
    ASSERT_NO_FATAL_FAILURE(ScrollTo(*gallery_, *first, 200));
    {
      Shot shot(host, "");
      const graphene_rect_t row = Bounds(*first, host);
      const Pixel fill =
          shot.at(static_cast<int>(row.origin.x + row.size.width / 2), static_cast<int>(row.origin.y) + 2);
      ExpectTopRadius(shot, row, 24, fill, Of(s.surface), "a card-styled section");
    }
    // A dialog over the barrier.
    gallery_->dialogButton().grab_focus();
    Press(XK_space);
    ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 1 && gallery_->host().top()->value() >= 1; }));
    Pump(100);
    {
      Shot shot(host, std::string("dialog-radius-") + (dark ? "dark" : "light"));
      CommonDialog* dialog = FindOf<CommonDialog>(*gallery_->host().top());
      ASSERT_TRUE(dialog);
      const graphene_rect_t box = Bounds(*dialog, host);
      ExpectTopRadius(shot, box, 28, Of(s.surfaceContainerHigh),
                      shot.at(static_cast<int>(box.origin.x) - 4, static_cast<int>(box.origin.y) - 4), "a dialog");
      // Its message is selectable, and opens with nothing selected.
      Gtk::Label* message = FindOf<Gtk::Label>(*dialog, [](Gtk::Label& l) { return l.get_selectable(); });
      ASSERT_TRUE(message);
      int start = 0, end = 0;
      EXPECT_FALSE(message->get_selection_bounds(start, end)) << start << ".." << end;
      // The keyboard is on a button, not in the message (where it would show a caret).
      ASSERT_NE(Focus(), nullptr);
      EXPECT_TRUE(dynamic_cast<Gtk::Button*>(Focus())) << G_OBJECT_TYPE_NAME(Focus()->gobj());
    }
    Press(XK_Escape);
    ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 0; }));
    TearDown();
  }
  // A bottom sheet's top corners in the mobile view.
  Open(600, false);
  const ColorScheme& s = Scheme();
  gallery_->sheetButton().grab_focus();
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->host().layerCount() == 1 && gallery_->host().top()->value() >= 1; }));
  Pump(100);
  Shot shot(gallery_->host(), "");
  const Gdk::Rectangle p = gallery_->host().top()->panelBox();
  const graphene_rect_t panel =
      GRAPHENE_RECT_INIT(static_cast<float>(p.get_x()), static_cast<float>(p.get_y()),
                         static_cast<float>(p.get_width()), static_cast<float>(p.get_height()));
  ExpectTopRadius(shot, panel, 28, Of(s.surfaceContainerLow), shot.at(4, p.get_y() - 4), "a bottom sheet");
}

TEST_F(GalleryTest, TheSearchLayerTakesTheAppBarWithItsOwnLookAndKeywordChipsShowBelowIt) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Open(1000, dark);
    CommonScaffold& scaffold = gallery_->scaffold();
    Gtk::Widget& host = gallery_->host();
    const graphene_rect_t bar = Bounds(scaffold.appBarArea(), host);
    const Pixel searchBar = dark ? Pixel{0x21, 0x21, 0x21} : Pixel{255, 255, 255};
    const int px = static_cast<int>(bar.size.width) - 120, py = 4;
    {
      Shot before(host, "");
      EXPECT_FALSE(Near(before.at(px, py), searchBar, 2)) << "the closed app bar has the surface colour";
      EXPECT_PIXEL(before.at(px, py), Of(Scheme().surface), "the closed app bar");
    }
    scaffold.searchButton()->grab_focus();
    Press(XK_space);
    ASSERT_TRUE(WaitUntil([&] { return scaffold.searching() && scaffold.searchEntry().get_mapped(); }));
    ASSERT_TRUE(WaitUntil([&] { return Focus() && Focus()->is_ancestor(scaffold.searchEntry()); }))
        << "the field takes the keyboard when it opens";
    for (KeySym k : {XK_l, XK_a, XK_n}) Press(k);
    ASSERT_TRUE(WaitUntil([&] { return !gallery_->searches().empty() && gallery_->searches().back() == "lan"; }));
    scaffold.addKeyword("home.lan");
    scaffold.addKeyword("home.lan");
    ASSERT_EQ(scaffold.keywords(), std::vector<std::string>{"home.lan"});
    Pump(150);
    Shot shot(host, std::string("search-layer-") + (dark ? "dark" : "light"));
    EXPECT_PIXEL(shot.at(px, py), searchBar, "the searching app bar");
    EXPECT_TRUE(Near(shot.at(px, py), searchBar, 2)) << Text(shot.at(px, py));
    // Back arrow first, then the field where the title was, the close button last; no title.
    EXPECT_FALSE(scaffold.titleLabel().get_mapped());
    const graphene_rect_t back = Bounds(scaffold.backButton(), host);
    const graphene_rect_t field = Bounds(scaffold.searchEntry(), host);
    const graphene_rect_t clear = Bounds(scaffold.clearButton(), host);
    EXPECT_LT(back.origin.x + back.size.width, field.origin.x);
    EXPECT_LT(field.origin.x + field.size.width, clear.origin.x);
    EXPECT_GT(Contrast(shot, field), 60) << "the typed text is drawn";
    EXPECT_FALSE(scaffold.searchButton()->get_mapped());
    // The keyword chip below the app bar.
    Gtk::Widget* chip = FindOf<CommonChip>(scaffold);
    ASSERT_TRUE(chip);
    const graphene_rect_t c = Bounds(*chip, host);
    EXPECT_GE(c.origin.y, bar.origin.y + bar.size.height);
    EXPECT_GT(Contrast(shot, c), 60) << "the chip's label is drawn";
    // The close button empties the field first and keeps the layer, then closes it.
    scaffold.clearButton().grab_focus();
    Press(XK_space);
    ASSERT_TRUE(WaitUntil([&] { return gallery_->searches().back().empty(); }));
    EXPECT_TRUE(scaffold.searching());
    Press(XK_space);
    ASSERT_TRUE(WaitUntil([&] { return !scaffold.searching(); }));
    Pump(100);
    EXPECT_PIXEL(Shot(host, "").at(px, py), Of(Scheme().surface), "the app bar after the search");
    TearDown();
  }
}

TEST_F(GalleryTest, ALongTextOffersATooltipTheSelectMarkTheMaskedButtonAndTheSelectableRow) {
  Open(1000, false);
  const ColorScheme& s = Scheme();
  Gtk::Widget& host = gallery_->host();
  ASSERT_NO_FATAL_FAILURE(ScrollTo(*gallery_, gallery_->longText(), 200));
  // The text does not fit its 24 characters: it is cut, with its whole self in a tooltip.
  EXPECT_TRUE(gallery_->longText().showsTooltip());
  EXPECT_EQ(gallery_->longText().get_tooltip_text().raw(), gallery_->longText().get_text().raw());
  EXPECT_LT(gallery_->longText().get_width(), Measure::of(gallery_->longText().get_pango_context()->gobj(), 1.0)
                                                  .computeTextSize({.text = gallery_->longText().get_text()})
                                                  .width);
  Shot shot(host, "texts-and-marks");
  // The select mark: a circle of the inverse primary colour.
  const graphene_rect_t mark = Bounds(gallery_->selectIcon(), host);
  EXPECT_PIXEL(shot.at(static_cast<int>(mark.origin.x) + 3, static_cast<int>(mark.origin.y + mark.size.height / 2)),
               Of(s.inversePrimary), "the select mark's circle");
  EXPECT_PIXEL(shot.at(static_cast<int>(mark.origin.x) + 1, static_cast<int>(mark.origin.y) + 1), Of(s.surface),
               "outside the mark's circle");
  // The masked button is grey: each channel the luma of its colour lightened by 30.
  Gtk::Button& retry = gallery_->maskedButton();
  const graphene_rect_t b = Bounds(retry, host);
  const Pixel grey = shot.at(static_cast<int>(b.origin.x) + 4, static_cast<int>(b.origin.y + b.size.height / 2));
  const Pixel primary = Of(s.primary);
  const int luma = static_cast<int>(std::lround(0.2126 * primary.r + 0.7152 * primary.g + 0.0722 * primary.b)) + 30;
  EXPECT_PIXEL(grey, (Pixel{luma, luma, luma}), "the masked button");
  // The pointer does not reach it while it is masked; the row frees it and a click presses it.
  testing::XPointer pointer(window_->gobj());
  const graphene_rect_t w = Bounds(retry, *window_);
  auto click = [&] {
    pointer.move(static_cast<int>(w.origin.x + w.size.width / 2), static_cast<int>(w.origin.y + w.size.height / 2), 30);
    pointer.button(1, true, 30);
    pointer.button(1, false, 60);
  };
  click();
  Pump(100);
  EXPECT_EQ(gallery_->presses().count("Retry"), 0u) << "a masked control takes no pointer";
  gallery_->maskRow().grab_focus();
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return !gallery_->mask().disabled(); }));
  Pump(100);
  EXPECT_PIXEL(Shot(host, "").at(static_cast<int>(b.origin.x) + 4, static_cast<int>(b.origin.y + b.size.height / 2)),
               primary, "the freed button");
  click();
  ASSERT_TRUE(WaitUntil([&] { return gallery_->presses().count("Retry") && gallery_->presses().at("Retry") == 1; }));
  // The selectable row: Space selects it, its check box follows, and the box itself unselects it.
  DecorationListItem& row = gallery_->checkRow();
  row.grab_focus();
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->checked(); }));
  ASSERT_NE(gallery_->checkBox(), nullptr);
  EXPECT_TRUE(gallery_->checkBox()->get_active());
  Pump(100);
  {
    Shot selected(host, "selectable-row-selected");
    const graphene_rect_t r = Bounds(row, host);
    EXPECT_PIXEL(selected.at(static_cast<int>(r.origin.x + r.size.width / 2), static_cast<int>(r.origin.y) + 3),
                 Over(s.secondaryContainer.opacity80(), s.surface), "the selected row");
  }
  gallery_->checkBox()->grab_focus();
  Press(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return !gallery_->checked(); }));
  EXPECT_FALSE(gallery_->checkBox()->get_active());
}

TEST_F(GalleryTest, TheMapPageShowsItsEntriesAndHandsTheMapBack) {
  Open(600, false);
  gallery_->mapButton().grab_focus();
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return gallery_->mapPage() && gallery_->navigator().transition() >= 1; }));
  Pump(100);
  MapInputPage& page = *gallery_->mapPage();
  ASSERT_EQ(page.rows().size(), 2u);
  Shot shot(gallery_->host(), "map-page-mobile");
  EXPECT_GT(Contrast(shot, Bounds(*page.rows()[0], gallery_->host())), 60) << "the first entry is drawn";
  ASSERT_TRUE(FindNamed(page, "Back"));
  Press(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return !gallery_->mapPage() && gallery_->navigator().pageCount() == 1; }));
  EXPECT_EQ(gallery_->hosts(), (std::vector<Entry>{{"router.lan", "192.168.0.1"}, {"nas.lan", "192.168.0.8"}}));
}

#endif

}  // namespace
}  // namespace zelk::app::widgets
