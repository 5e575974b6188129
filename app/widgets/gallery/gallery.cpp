/*
 * Builds one scrolling page that shows the widget kit in its various states and wires it to
 * members of Gallery. The constructor publishes a theme, then Build creates the tree from the
 * leaves up and keeps pointers to the parts that later calls need. Presses, answers and search
 * queries are recorded in members as they arrive. Sheets and dialogs open over the modal host or
 * the navigator's top page, and their results come back through futures whose subscriptions are
 * stored. Values passed through std::any must keep the exact type that the receiving cast names.
 */
#include "app/widgets/gallery/gallery.h"

#include <gtkmm/label.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/viewport.h>
#include <pango/pangocairo.h>

#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"
#include "app/widgets/icons/icons.h"
#include "app/widgets/inputpage/input_pages.h"
#include "app/widgets/sheet/sheets.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

// Returns a managed label, so whoever it is appended to owns it. Without a style class the label
// keeps the default look.
Gtk::Label* Text(const std::string& text, const char* styleClass = nullptr) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->set_wrap(true);
  if (styleClass) l->add_css_class(styleClass);
  return l;
}

Gtk::Box* Row(int spacing = 12) {
  auto* r = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, spacing);
  r->set_margin_start(16);
  r->set_margin_end(16);
  return r;
}

// A tile of the grid: a plain coloured block with its span written on it.
class GridTile : public Gtk::Label {
 public:
  // A width of -1 leaves the width to the grid; the height is a minimum.
  GridTile(const std::string& text, int height) : Gtk::Label(text) { set_size_request(-1, height); }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override {
    PaintSquircle(snapshot->gobj(), {0, 0, static_cast<double>(get_width()), static_cast<double>(get_height())},
                  AppRadius::all(12), Scheme().tertiaryContainer);
    // Drawn after the block, since later nodes cover earlier ones and the text would otherwise be
    // hidden.
    Gtk::Label::snapshot_vfunc(snapshot);
  }
};

}  // namespace

std::string GalleryModeText(GalleryMode mode) {
  switch (mode) {
    case GalleryMode::rule:
      return "Rule";
    case GalleryMode::global:
      return "Global";
    case GalleryMode::direct:
      return "Direct";
  }
  // Reached only by a value outside the three modes.
  return "";
}

// The theme has to be published before Build, which reads Theme() while it creates the widgets.
// The window is held by reference and must outlive the gallery.
Gallery::Gallery(Gtk::Window& window, bool dark) : window_(window), dark_(dark) {
  setDark(dark);
  window_.set_child(*Build());
}

void Gallery::setDark(bool dark) {
  dark_ = dark;
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PublishTheme(ColorScheme::FromSeed(kDefaultSeed, colour::SchemeVariant::tonalSpot, dark), 1.0, context);
  // Drops the reference this method created; whoever wants the context beyond the call has to hold
  // one of their own.
  g_object_unref(context);
}

// Fills controls_ in page order as the sections are made, so a control added to a section should
// be pushed at the matching point. The header buttons are created last and inserted at the front.
Gtk::Widget* Gallery::Build() {
  // The kit's own texts (buttons, tooltips, names) come from the catalogue, as on a page.
  const AppLocalizations& l = AppLocalizations::of();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  column->set_margin_bottom(24);

  // Cards in their states.
  column->append(*Gtk::make_managed<ListHeader>("Cards"));
  // Besides building the card it pushes it onto controls_, which the code after the disabled card
  // depends on.
  auto card = [this](const std::string& name, CommonCardOptions o) {
    o.accessibleName = name;
    auto* body = Text(name, "body-medium");
    body->set_margin(16);
    auto* c = Gtk::make_managed<CommonCard>(*body, std::move(o));
    c->set_size_request(150, 72);
    controls_.push_back(c);
    return c;
  };
  // Makes a callback holding its own copy of the name. The first press creates the map entry at 0
  // and raises it to 1.
  auto press = [this](const std::string& name) { return [this, name] { ++presses_[name]; }; };
  auto* cards = Row();
  filled_ = card("Filled", {.type = CommonCardType::filled, .onPressed = press("Filled")});
  plain_ = card("Plain", {.type = CommonCardType::plain, .onPressed = press("Plain")});
  selected_ = card("Selected", {.type = CommonCardType::filled, .onPressed = press("Selected"), .isSelected = true});
  error_ = card("Error", {.type = CommonCardType::plain, .onPressed = press("Error"), .isError = true});
  disabled_ = card("Disabled", {.type = CommonCardType::filled});
  // Must directly follow the disabled card's creation, as it removes whatever was pushed last.
  controls_.pop_back();  // a disabled card takes no focus
  for (auto* c : {filled_, plain_, selected_, error_, disabled_}) cards->append(*c);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Five cards of at least 150 with four gaps of 12 and margins of 16 need 5 * 150 + 48 + 32 =
  // 830, so a narrower window scrolls them sideways instead of forcing the page wider.
  scroller->set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::NEVER);
  scroller->set_child(*cards);
  scroller->set_propagate_natural_height(true);
  column->append(*scroller);
  auto* infoBody = Text("A card with a header takes the height below it.");
  infoBody->set_margin(16);
  auto* infoCard =
      Gtk::make_managed<CommonCard>(*infoBody, CommonCardOptions{.type = CommonCardType::filled,
                                                                 .onPressed = press("Network"),
                                                                 .info = Info{"Network", "network-wired-symbolic"},
                                                                 .radius = 20});
  infoCard->set_margin_start(16);
  infoCard->set_margin_end(16);
  controls_.push_back(infoCard);
  column->append(*infoCard);

  // Chips.
  column->append(*Gtk::make_managed<ListHeader>("Chips"));
  auto* chips = Row(8);
  chips->append(*Gtk::make_managed<MetaChip>("12.4 MB"));
  // Presses of the close button are counted under the translated text, so that key changes with
  // the language.
  auto* chip = Gtk::make_managed<CommonChip>("keyword", press("keyword"), press(l.remove()), l.remove());
  // The chip has two separate targets, its label and its close button, and each is listed on its
  // own.
  controls_.push_back(chip->labelButton());
  controls_.push_back(chip->closeButton());
  chips->append(*chip);
  column->append(*chips);

  // List rows and sections.
  ListTileOptions toggle;
  toggle.title = "Allow LAN";
  toggle.subtitle = "Let other devices connect";
  // The callback goes through the member because the row does not exist yet while its own callback
  // is being built; the member is assigned before a user can toggle anything.
  toggle_row_ = ListItem::toggle(toggle, toggle_, [this](bool v) {
    toggle_ = v;
    toggle_row_->setValue(v);
  });
  ListTileOptions mode;
  mode.title = "Outbound mode";
  OptionsDialogRequest<GalleryMode> request{
      "Outbound mode", {GalleryMode::rule, GalleryMode::global, GalleryMode::direct}, mode_, GalleryModeText};
  options_row_typed_ = Gtk::make_managed<OptionsRow<GalleryMode>>(mode, request, [this](std::optional<GalleryMode> m) {
    // Dismissals are recorded too, as nullopt, but only a real choice changes the mode and the
    // row.
    answers_.push_back(m);
    if (!m) return;
    mode_ = m;
    options_row_typed_->setValue(m);
  });
  options_row_ = options_row_typed_;
  ListTileOptions url;
  url.title = "Test URL";
  InputDialogRequest urlRequest;
  urlRequest.title = "Test URL";
  urlRequest.value = test_url_;
  urlRequest.texts = {l.cancel(), l.reset(), l.submit()};
  // A returned string is the error to show; nullopt accepts the input.
  urlRequest.validator = [](const std::string& text) -> Validation {
    if (text.empty()) return std::string("Test URL cannot be empty");
    return std::nullopt;
  };
  input_row_ = Gtk::make_managed<InputRow>(url, urlRequest, [this](std::optional<std::string> v) {
    // A dismissed dialog gives no value and leaves both the stored URL and the row as they were.
    if (!v) return;
    test_url_ = *v;
    input_row_->setValue(*v);
  });
  input_row_->setValue(test_url_);
  controls_.push_back(toggle_row_);
  controls_.push_back(options_row_);
  controls_.push_back(input_row_);
  column->append(*generateSection({toggle_row_, options_row_, input_row_}, "Settings"));

  // A row that grows into its page and shrinks back when the page closes.
  column->append(*Gtk::make_managed<ListHeader>("Container transform"));
  OpenContainerOptions transform;
  transform.closedBuilder = [](std::function<void()> open) {
    ListTileOptions t;
    t.title = "Proxy groups";
    t.subtitle = "Grows into its page";
    return ListItem::plain(t, std::move(open));
  };
  transform.openBuilder = [](std::function<void(std::optional<std::any>)> close) {
    auto* body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    body->set_margin(24);
    body->append(
        *Text("The page the row opened. Done closes it with an answer, Back and Escape without one.", "body-medium"));
    auto* done = Gtk::make_managed<Gtk::Button>("Done");
    done->add_css_class("filled");
    done->set_halign(Gtk::Align::START);
    // The explicit std::string matters: a bare literal would be stored as const char*, and the
    // std::any_cast<std::string> in onClosed would throw.
    done->signal_clicked().connect([close] { close(std::string("done")); });
    body->append(*done);
    CommonScaffoldOptions o;
    o.title = "Proxy groups";
    // Leaving the page closes it without a value, which onClosed records as nullopt.
    o.onLeave = [close] { close(std::nullopt); };
    return Gtk::make_managed<CommonScaffold>(*body, std::move(o));
  };
  transform.onClosed = [this](std::optional<std::any> value) {
    container_answers_.push_back(value ? std::optional(std::any_cast<std::string>(*value)) : std::nullopt);
  };
  container_ = Gtk::make_managed<OpenContainer>(std::move(transform));
  container_->set_margin_start(16);
  container_->set_margin_end(16);
  // The closed row is the control listed here, not the container around it.
  controls_.push_back(&container_->closed());
  column->append(*container_);

  // Effects: the expand chevron on a button, and a status that cross-fades when it changes.
  column->append(*Gtk::make_managed<ListHeader>("Effects"));
  auto* effects = Row(12);
  expand_icon_ = Gtk::make_managed<CommonExpandIcon>(false, l.showMore());
  expand_button_ = Gtk::make_managed<Gtk::Button>();
  expand_button_->set_child(*expand_icon_);
  expand_button_->add_css_class("flat");
  // The button holds just an icon, so it needs a name given in words.
  SetAccessibleName(*expand_button_, l.showMore());
  status_ = Gtk::make_managed<SwitcherBox>(SwitchKind::fadeThrough);
  status_->setChild(*Text("Collapsed", "body-medium"), "collapsed");
  status_->set_valign(Gtk::Align::CENTER);
  // The icon holds the expanded state and no second flag exists, so the icon and the status text
  // are both derived from the one value `open`.
  expand_button_->signal_clicked().connect([this] {
    const bool open = !expand_icon_->expanded();
    expand_icon_->setExpanded(open);
    status_->setChild(*Text(open ? "Expanded" : "Collapsed", "body-medium"), open ? "expanded" : "collapsed");
  });
  controls_.push_back(expand_button_);
  effects->append(*expand_button_);
  effects->append(*status_);
  column->append(*effects);
  std::vector<Gtk::Widget*> decorated;
  for (const char* name : {"First", "Middle", "Last"}) {
    DecorationListItemOptions o;
    o.title = name;
    o.subtitle = std::string(name) + " row of a section";
    o.onPressed = press(name);
    auto* d = Gtk::make_managed<DecorationListItem>(o);
    controls_.push_back(d);
    decorated.push_back(d);
  }
  auto* section = generateSectionV3(decorated, "Section");
  section->set_margin_start(16);
  section->set_margin_end(16);
  column->append(*section);

  // Dialogs and sheets.
  column->append(*Gtk::make_managed<ListHeader>("Dialogs and sheets"));
  auto* buttons = Row(8);
  dialog_button_ = Gtk::make_managed<Gtk::Button>("Show message");
  dialog_button_->add_css_class("tonal");
  dialog_button_->signal_clicked().connect([this] { openMessageDialog(); });
  sheet_button_ = Gtk::make_managed<Gtk::Button>("Open sheet");
  sheet_button_->add_css_class("filled");
  sheet_button_->signal_clicked().connect([this] { openSheet(); });
  page_button_ = Gtk::make_managed<Gtk::Button>("Open page");
  page_button_->add_css_class("tonal");
  page_button_->signal_clicked().connect([this] { openPage(); });
  list_button_ = Gtk::make_managed<Gtk::Button>("Edit list");
  list_button_->add_css_class("tonal");
  list_button_->signal_clicked().connect([this] { openListPage(); });
  // One loop fills both the row and controls_, which keeps the two in the same order.
  for (Gtk::Button* b : {dialog_button_, sheet_button_, page_button_, list_button_}) {
    buttons->append(*b);
    controls_.push_back(b);
  }
  column->append(*buttons);

  // Loading indicators.
  column->append(*Gtk::make_managed<ListHeader>("Loading"));
  auto* spinners = Row(24);
  loading_ = Gtk::make_managed<CommonCircleLoading>(LoadingIndicatorVariant::defaultStyle, l.loading());
  auto* small = Gtk::make_managed<CommonCircleLoading>(LoadingIndicatorVariant::defaultStyle, l.loading());
  small->set_size_request(24, 24);
  small->set_valign(Gtk::Align::CENTER);
  auto* contained = Gtk::make_managed<CommonCircleLoading>(LoadingIndicatorVariant::contained, l.loading());
  for (auto* w : {loading_, small, contained}) spinners->append(*w);
  column->append(*spinners);

  // The packing grid: a wide tile, two halves, a tall square and two small ones.
  column->append(*Gtk::make_managed<ListHeader>("Packing grid"));
  grid_ = Gtk::make_managed<Grid>(8, 8, 8);
  grid_->set_margin_start(16);
  grid_->set_margin_end(16);
  grid_->append(*Gtk::make_managed<GridTile>("8", 40), {8});
  grid_->append(*Gtk::make_managed<GridTile>("4", 60), {4});
  // The one tile with a second span; it requests no height of its own, unlike the others with 40,
  // 60 and 30.
  grid_->append(*Gtk::make_managed<GridTile>("4 x 2 cells", 0), {4, 2});
  grid_->append(*Gtk::make_managed<GridTile>("2", 30), {2});
  grid_->append(*Gtk::make_managed<GridTile>("2", 30), {2});
  column->append(*grid_);

  // Texts, marks, a masked control and a selectable row.
  column->append(*Gtk::make_managed<ListHeader>("Texts and marks"));
  auto* texts = Row(24);
  long_text_ = Gtk::make_managed<TooltipText>(
      MeasuredText{.text = "A text too long for its place shows all of itself in a tooltip", .maxLines = 1},
      [] { return CurrentMeasure(); });
  // The text is far longer than 24 characters, so with one line allowed it cannot show in full
  // here.
  long_text_->set_max_width_chars(24);
  // Reads the theme during the build, which is why a published theme must already exist.
  emoji_text_ = Gtk::make_managed<EmojiText>("Tokyo \U0001F1EF\U0001F1F5 fast \u26A1", Theme().textTheme().bodyMedium);
  texts->append(*long_text_);
  texts->append(*emoji_text_);
  column->append(*texts);
  auto* marks = Row(16);
  select_icon_ = SelectIcon();
  select_icon_->set_valign(Gtk::Align::CENTER);
  marks->append(*select_icon_);
  masked_button_ = CompactFilledButton("Retry", press("Retry"));
  masked_button_->set_valign(Gtk::Align::CENTER);
  mask_ = Gtk::make_managed<DisabledMask>(*masked_button_, true);
  mask_->set_valign(Gtk::Align::CENTER);
  // Three initial states have to agree: the mask is on, the button is inactive and the toggle row
  // below starts at false.
  SetActivateBox(*masked_button_, false);
  marks->append(*mask_);
  map_button_ = Gtk::make_managed<Gtk::Button>("Edit hosts");
  map_button_->add_css_class("tonal");
  map_button_->signal_clicked().connect([this] { openMapPage(); });
  marks->append(*map_button_);
  column->append(*marks);
  ListTileOptions masking;
  masking.title = "Retry enabled";
  masking.subtitle = "Greys and frees the Retry button";
  // Mask and button are driven together with opposite senses: `on` true lifts the mask and
  // activates the button.
  mask_row_ = ListItem::toggle(masking, false, [this](bool on) {
    mask_row_->setValue(on);
    mask_->setDisabled(!on);
    SetActivateBox(*masked_button_, on);
  });
  check_row_ = SelectedDecorationListItem(
      "Select me", std::string("A row with a check box"), checked_, true, [this] { ToggleChecked(); }, nullptr);
  auto* checkSection = generateSectionV3({check_row_}, "Selection");
  checkSection->set_margin_start(16);
  checkSection->set_margin_end(16);
  column->append(*generateSection({mask_row_}, std::nullopt));
  column->append(*checkSection);
  controls_.push_back(masked_button_);
  controls_.push_back(map_button_);
  controls_.push_back(mask_row_);
  controls_.push_back(check_row_);
  // The box is found by searching the row, so a row without one simply adds nothing.
  if (Gtk::CheckButton* box = checkBox()) controls_.push_back(box);

  // An empty state.
  column->append(*Gtk::make_managed<ListHeader>("Empty state"));
  auto* add = Gtk::make_managed<Gtk::Button>(l.add());
  add->add_css_class("filled");
  add->signal_clicked().connect(press(l.add()));
  controls_.push_back(add);
  empty_ = Gtk::make_managed<NullStatus>(l.noData(), NullStatusIllustration::data,
                                         std::string("Add a value to see it here"), add);
  // Taller than the contents need, which leaves room for the placeholder to settle above the
  // middle.
  empty_->set_size_request(-1, 360);
  column->append(*empty_);

  scroller_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller_->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  // GTK wraps a child that cannot scroll by itself in a Viewport, so get_child() below returns
  // that wrapper and not the column.
  scroller_->set_child(*column);
  // Children at their natural heights, not squeezed to their minimum ones.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller_->get_child()))
    viewport->set_vscroll_policy(Gtk::Scrollable::Policy::NATURAL);
  scroller_->set_vexpand(true);
  // Owned by the gallery itself, unlike the managed widgets around it.
  drag_scroll_ = std::make_unique<DragScroll>(*scroller_);

  auto* theme = CompactIconButton("weather-clear-night-symbolic", "Dark theme", [this] { setDark(!dark_); });
  // Goes in front of all the page's controls; the search button is inserted ahead of it further
  // down, giving search, theme, then the first card.
  controls_.insert(controls_.begin(), theme);
  CommonScaffoldOptions options;
  options.title = "Widget gallery";
  options.actions = {theme};
  options.isLoading = true;
  options.searchState =
      AppBarSearchState{[this](const std::string& query) { searches_.push_back(query); }, true, std::nullopt};
  options.texts = {l.back(), l.clearSearch(), l.search(), l.remove()};
  // From here the nesting runs outwards: scroller, focus scope, scaffold, navigator, modal host.
  // The host is outermost so that dialogs and sheets can cover the whole page.
  page_scope_ = Gtk::make_managed<PageFocusScope>(*scroller_);
  scaffold_ = Gtk::make_managed<CommonScaffold>(*page_scope_, options);
  controls_.insert(controls_.begin(), scaffold_->searchButton());
  navigator_ = Gtk::make_managed<Navigator>(*scaffold_);
  host_ = Gtk::make_managed<ModalHost>(*navigator_);
  return host_;
}

// Cancel answers false and confirm true; the result is not recorded.
void Gallery::openMessageDialog() {
  ShowModal<bool>(*host_, LayerOptions{}, [](std::function<void(std::optional<bool>)> close) {
    const AppLocalizations& l = AppLocalizations::of();
    auto* cancel = Gtk::make_managed<Gtk::Button>(l.cancel());
    cancel->signal_clicked().connect([close] { close(false); });
    auto* confirm = Gtk::make_managed<Gtk::Button>(l.confirm());
    confirm->signal_clicked().connect([close] { close(true); });
    auto* message = Text(l.resetPageChangesTip(), "label-large");
    message->set_selectable(true);
    message->set_focusable(false);  // selected with the pointer; the keyboard goes to the buttons
    // The cast gives the lambda the plain widget pointer as its return type instead of the
    // dialog's.
    return static_cast<Gtk::Widget*>(
        Gtk::make_managed<CommonDialog>(l.tip(), *message, std::vector<Gtk::Widget*>{cancel, confirm}));
  });
}

namespace {

// Options that close their sheet with their name.
Gtk::Box* OptionList() {
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  for (const char* option : {"Rule", "Global", "Direct"}) {
    ListTileOptions t;
    t.title = option;
    ListItem* item = ListItem::plain(t);
    // The name is captured as std::string because Record casts the answer to exactly that type.
    // The item passes itself so that its own sheet is the one popped.
    item->signal_clicked().connect([item, name = std::string(option)] { PopSheet(*item, name); });
    list->append(*item);
  }
  return list;
}

}  // namespace

// The callback holds a copy of the future, so the value can still be read when it completes. Both
// openSheet and openPage store their subscription in this one slot.
void Gallery::Record(ui::Future<std::optional<std::any>> answer) {
  sheet_pending_ = answer.OnComplete([this, answer] {
    const std::optional<std::any>& v = answer.Value();
    // A sheet closed without a choice is recorded as nullopt, which keeps one entry for each
    // completed answer.
    sheet_answers_.push_back(v ? std::optional(std::any_cast<std::string>(*v)) : std::nullopt);
  });
}

void Gallery::openSheet() {
  // Decided at the moment of opening: a sheet already open keeps its type if the window is
  // resized.
  const SheetType type = IsMobileView(*host_) ? SheetType::bottomSheet : SheetType::sideSheet;
  auto answer = showSheet(*host_, [type] {
    return AdaptiveSheetScaffold(*OptionList(), type == SheetType::bottomSheet ? "Bottom sheet" : "Side sheet", {},
                                 type, AppLocalizations::of().close(), AppLocalizations::of().back());
  });
  Record(std::move(answer));
}

void Gallery::openPage() {
  const SheetType type = IsMobileView(*host_) ? SheetType::page : SheetType::sideSheet;
  // Opened from the navigator's top page, where openSheet uses the host.
  auto answer = showExtend(*navigator_->topPage(), [type] {
    auto* body = OptionList();
    body->set_margin_top(10);
    return AdaptiveSheetScaffold(*body, "Page", {}, type, AppLocalizations::of().close(),
                                 AppLocalizations::of().back());
  });
  Record(std::move(answer));
}

// Walks the row's subtree with an explicit stack and returns the first check button it pops, or
// null. The search is repeated at each call, so no pointer to the box can go stale. Needs
// check_row_ to be set.
Gtk::CheckButton* Gallery::checkBox() const {
  std::vector<Gtk::Widget*> todo{check_row_};
  while (!todo.empty()) {
    Gtk::Widget* w = todo.back();
    todo.pop_back();
    if (auto* box = dynamic_cast<Gtk::CheckButton*>(w)) return box;
    for (Gtk::Widget* c = w->get_first_child(); c; c = c->get_next_sibling()) todo.push_back(c);
  }
  return nullptr;
}

void Gallery::ToggleChecked() {
  // The box's own toggle and a press of the row both come here; setting the box answers again.
  if (syncing_check_) return;
  // Say the row is pressed while unchecked: checked_ becomes true, set_active(true) fires the
  // box's toggled signal, and that call returns at the guard. Without the guard it would flip
  // checked_ straight back to false.
  checked_ = !checked_;
  check_row_->setSelected(checked_);
  syncing_check_ = true;
  if (Gtk::CheckButton* box = checkBox()) box->set_active(checked_);
  // Can be cleared at once because GTK emits the signal inside set_active, not later.
  syncing_check_ = false;
}

void Gallery::openMapPage() {
  const InputPageTexts t = InputPageTextsOf(AppLocalizations::of());
  // The page starts from the stored hosts, and hosts_ stays unchanged until a result arrives.
  map_page_ = Gtk::make_managed<MapInputPage>("Hosts", hosts_, t);
  auto result = PushPage(*navigator_->topPage(), *map_page_);
  map_pending_ = result.OnComplete([this, result] {
    // The pointer is valid only while the page is open, so it is cleared before anything else and
    // whether or not there is a result.
    map_page_ = nullptr;
    if (result.Value()) hosts_ = std::any_cast<std::vector<Entry>>(*result.Value());
  });
}

void Gallery::openListPage() {
  const InputPageTexts t = InputPageTextsOf(AppLocalizations::of());
  list_page_ = Gtk::make_managed<ListInputPage>("Bypass domains", bypass_, t);
  auto result = PushPage(*navigator_->topPage(), *list_page_);
  list_pending_ = result.OnComplete([this, result] {
    list_page_ = nullptr;
    // The page must answer with exactly a vector of strings, or the cast throws. Leaving without a
    // result keeps the old list.
    if (result.Value()) bypass_ = std::any_cast<std::vector<std::string>>(*result.Value());
  });
}

}  // namespace zelk::app::widgets
