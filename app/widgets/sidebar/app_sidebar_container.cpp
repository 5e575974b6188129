/*
 * Lays out a navigation rail beside the page content and keeps both in step with the app's state.
 * A navigation listener drives Apply, which rebuilds or re-marks the rail by comparing the new
 * state with shown_, the record of what is on display. Clicks go the other way, through the
 * navigation action, and come back as a state change. The content box has its own layout
 * callbacks, which report its width so that the sidebar's width can be published once the layout
 * is over.
 */
#include "app/widgets/sidebar/app_sidebar_container.h"

#include <chrono>
#include <memory>

#include "app/actions/view/navigation_action.h"
#include "app/l10n/l10n.h"
#include "app/l10n/labels.h"
#include "app/providers/app_state.h"
#include "app/providers/navigation.h"

namespace zelk::app {

namespace {

// The content box stores the container's pointer under this key, because the static layout
// callbacks receive just the widget. The destructor sets it to null.
constexpr const char* kSidebarKey = "nimbra-sidebar-container";

// The sidebar's look on the dark view: a surface-container column, a rail whose destinations
// have no splash or highlight, a circular indicator and a bold primary label when selected.
constexpr const char* kSidebarCss = R"css(
.nimbra-sidebar { background-color: #1d1f24; padding: 0 6px; }
.nimbra-app-icon { background-color: #33353a; border-radius: 12px; padding: 4px; }
.nimbra-rail-destination { background: none; box-shadow: none; border: none; border-radius: 12px;
  padding: 4px 2px; min-width: 68px; }
.nimbra-rail-destination:hover, .nimbra-rail-destination:active { background: none; }
.nimbra-rail-destination:focus-visible { outline: 2px solid #a8c8ff; outline-offset: -2px; }
.nimbra-rail-indicator { border-radius: 9999px; padding: 4px 16px; }
.nimbra-rail-destination label { color: #c4c6cf; font-size: 12px; }
.nimbra-rail-destination.selected .nimbra-rail-indicator { background-color: #2c4a77; }
.nimbra-rail-destination.selected label { color: #a8c8ff; font-weight: bold; }
.nimbra-rail-destination image { color: #c4c6cf; }
.nimbra-rail-destination.selected image { color: #d6e3ff; }
.nimbra-settings-button { background: none; box-shadow: none; border: none; color: #c4c6cf; }
)css";

// Adds the style sheet once per display. The provider stored on the display doubles as the mark
// that this is done, and the display takes over the reference from its creation, dropping it when
// the data is released.
void InstallCss(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!display || g_object_get_data(G_OBJECT(display), "nimbra-sidebar-css")) return;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kSidebarCss, -1);
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_set_data_full(G_OBJECT(display), "nimbra-sidebar-css", css, g_object_unref);
}

GtkWidget* OnlyChild(GtkWidget* box) { return gtk_widget_get_first_child(box); }

}  // namespace

AppSidebarContainer::AppSidebarContainer(ui::store::Container& container, GtkWidget* content, SidebarOptions options)
    : container_(container), options_(std::move(options)) {
  root_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  // Takes over the floating reference, so the tree stays alive until the destructor's unref
  // whether or not a parent ever holds it.
  g_object_ref_sink(root_);
  InstallCss(root_);
  sidebar_ = _buildBackground();
  gtk_box_append(GTK_BOX(root_), sidebar_);

  // The content is laid out by a layout of ours, which reports every width it is given.
  content_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // With no request mode function GTK treats the box as constant size. Allocation is the one place
  // where the real content width is known, hence the custom layout.
  gtk_widget_set_layout_manager(content_box_, gtk_custom_layout_new(nullptr, MeasureContent, AllocateContent));
  g_object_set_data(G_OBJECT(content_box_), kSidebarKey, this);
  gtk_widget_set_overflow(content_box_, GTK_OVERFLOW_HIDDEN);
  gtk_widget_set_hexpand(content_box_, TRUE);
  gtk_widget_set_vexpand(content_box_, TRUE);
  gtk_box_append(GTK_BOX(content_box_), content);
  gtk_box_append(GTK_BOX(root_), content_box_);

  // The immediate first call runs Apply inside the constructor, so the sidebar and rail must
  // already be built here.
  navigation_sub_ = container_.listen(
      navigationStateProvider, [this](const NavigationState*, const NavigationState& state) { Apply(state); },
      /*fire_immediately=*/true);
  // The texts follow the catalogue once it has loaded another language.
  locale_sub_ = container_.listen(
      loadedLocaleProvider, [this](const std::optional<std::string>* previous, const std::optional<std::string>& next) {
        // A null previous means there is no earlier value to differ from; the texts were then just
        // built.
        if (previous && *previous != next) RefreshTexts();
      });
}

void AppSidebarContainer::RefreshTexts() {
  gtk_widget_set_tooltip_text(settings_, AppLocalizations::of().settings().c_str());
  const int64_t selected = shown_.currentIndex;
  // The new buttons start without the selected mark, so the remembered index is applied again
  // afterwards.
  RebuildRail(shown_.items);
  MarkSelected(selected);
}

AppSidebarContainer::~AppSidebarContainer() {
  // Read by the coroutines after their delay, so that they leave the widgets alone once teardown
  // has begun.
  mounted_ = false;
  navigation_sub_.reset();
  locale_sub_.reset();
  // The widgets may live on in their parent: nothing of theirs reaches this object again.
  g_object_set_data(G_OBJECT(content_box_), kSidebarKey, nullptr);
  // The handlers carry a bare pointer to this object, so they have to go before it does, even if
  // the buttons live on.
  for (GtkWidget* d : destinations_) g_signal_handlers_disconnect_by_data(d, this);
  g_signal_handlers_disconnect_by_data(settings_, this);
  g_object_unref(root_);
}

GtkWidget* AppSidebarContainer::_buildBackground() {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_add_css_class(column, "nimbra-sidebar");

  GtkWidget* tile = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_add_css_class(tile, "nimbra-app-icon");
  gtk_widget_set_halign(tile, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(tile, 10);
  GtkWidget* icon = gtk_image_new_from_file(options_.iconPath.c_str());
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 34);
  gtk_box_append(GTK_BOX(tile), icon);
  gtk_box_append(GTK_BOX(column), tile);

  // The rail takes the remaining height and scrolls, without a scroll bar, when it overflows.
  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_EXTERNAL);
  // Makes the column as wide as its widest destination; horizontal scrolling is off.
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_widget_set_vexpand(scroller, TRUE);
  gtk_widget_set_margin_top(scroller, 12);
  rail_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), rail_);
  gtk_box_append(GTK_BOX(column), scroller);

  settings_ = gtk_button_new_from_icon_name("emblem-system-symbolic");
  gtk_widget_add_css_class(settings_, "nimbra-settings-button");
  gtk_widget_set_tooltip_text(settings_, AppLocalizations::of().settings().c_str());
  gtk_widget_set_halign(settings_, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(settings_, 16);
  gtk_widget_set_margin_bottom(settings_, 16);
  g_signal_connect(settings_, "clicked", G_CALLBACK(OnSettings), this);
  // Without a tools view to open, the button is not offered at all.
  gtk_widget_set_visible(settings_, options_.openTools != nullptr);
  gtk_box_append(GTK_BOX(column), settings_);
  return column;
}

// The nesting is relied on by MarkSelected, which reaches the icon by taking the first child three
// times, so the indicator must stay ahead of the label. The button stores no item: OnDestination
// finds it by position.
GtkWidget* AppSidebarContainer::_buildNavigationRailIcon(const NavigationItem& item) {
  GtkWidget* button = gtk_button_new();
  gtk_widget_add_css_class(button, "nimbra-rail-destination");
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* indicator = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(indicator, "nimbra-rail-indicator");
  gtk_widget_set_halign(indicator, GTK_ALIGN_CENTER);
  GtkWidget* icon = gtk_image_new_from_icon_name(item.icon.c_str());
  gtk_image_set_pixel_size(GTK_IMAGE(icon), kIconSize);
  gtk_box_append(GTK_BOX(indicator), icon);
  gtk_box_append(GTK_BOX(column), indicator);
  GtkWidget* label = gtk_label_new(PageLabelL10n::label(item.label).c_str());
  gtk_box_append(GTK_BOX(column), label);
  gtk_button_set_child(GTK_BUTTON(button), column);
  g_signal_connect(button, "clicked", G_CALLBACK(OnDestination), this);
  return button;
}

void AppSidebarContainer::Apply(const NavigationState& state) {
  mobile_ = state.viewMode == ViewMode::mobile;
  gtk_widget_set_visible(sidebar_, !mobile_);
  // Destinations are rebuilt only when the list or its language changes, so that a page
  // switch keeps the rail's widgets (and the keyboard focus on them).
  if (state.navigationItems != shown_.items || state.locale != shown_.locale) {
    shown_.items = state.navigationItems;
    shown_.locale = state.locale;
    RebuildRail(shown_.items);
    // Forces the mark onto the new buttons even if the page is the same: with page 2 current
    // during a language change, -1 differs from 2 and MarkSelected runs. Without the reset the
    // equal indexes would skip it.
    shown_.currentIndex = -1;
  }
  if (state.currentIndex != shown_.currentIndex) MarkSelected(state.currentIndex);
}

// Keeps destinations_ parallel to the items, entry i showing item i, which OnDestination and
// MarkSelected depend on. Callers pass shown_.items for that reason.
void AppSidebarContainer::RebuildRail(const std::vector<NavigationItem>& items) {
  for (GtkWidget* d : destinations_) {
    g_signal_handlers_disconnect_by_data(d, this);
    gtk_box_remove(GTK_BOX(rail_), d);
  }
  destinations_.clear();
  for (const auto& item : items) {
    GtkWidget* d = _buildNavigationRailIcon(item);
    gtk_box_append(GTK_BOX(rail_), d);
    destinations_.push_back(d);
  }
}

void AppSidebarContainer::MarkSelected(int64_t index) {
  shown_.currentIndex = index;
  // An index outside the list, such as -1, leaves no destination selected.
  for (size_t i = 0; i < destinations_.size(); ++i) {
    const bool selected = static_cast<int64_t>(i) == index;
    GtkWidget* d = destinations_[i];
    if (selected) {
      gtk_widget_add_css_class(d, "selected");
    } else {
      gtk_widget_remove_css_class(d, "selected");
    }
    // button > column > indicator > icon
    GtkWidget* icon = OnlyChild(OnlyChild(OnlyChild(d)));
    gtk_image_set_pixel_size(GTK_IMAGE(icon), selected ? kSelectedIconSize : kIconSize);
  }
}

void AppSidebarContainer::_handleToPage(PageLabel label) {
  GtkRoot* root = gtk_widget_get_root(root_);
  // The focus is noted before the page switch, since the switch may move it. A tree that is in no
  // window has no root and so no focus to restore.
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  // The rail is compared separately because a widget does not count as its own ancestor.
  const bool inRail = focus && (focus == rail_ || gtk_widget_is_ancestor(focus, rail_));
  container_.notifier(navigationActionProvider).toPage(label);
  if (!inRail) return;
  // Held weakly: the node may go away before the frame.
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef* r) {
    // Clearing unregisters the reference from its object and must precede freeing the memory.
    g_weak_ref_clear(r);
    delete r;
  });
  // GObject tracks a weak reference by its address, so it is initialised in its final place on the
  // heap and only the shared pointer is passed on.
  g_weak_ref_init(weak.get(), focus);
  scope_.Spawn(RefocusAfterFrame(std::move(weak)));
}

ui::Task<void> AppSidebarContainer::RefocusAfterFrame(std::shared_ptr<GWeakRef> weak) {
  // Even a zero delay gives control back to the main loop, letting the page switch finish before
  // the focus is judged.
  co_await ui::Delay(std::chrono::milliseconds(0));
  // Yields a strong reference, or null if the widget is gone; the unref at the end balances it.
  auto* focus = static_cast<GtkWidget*>(g_weak_ref_get(weak.get()));
  if (!focus) co_return;
  // Only a node still in this window that can take the focus gets it back.
  if (mounted_ && gtk_widget_get_root(focus) && gtk_widget_get_root(focus) == gtk_widget_get_root(root_) &&
      gtk_widget_get_focusable(focus) && gtk_widget_is_sensitive(focus) && gtk_widget_get_mapped(focus))
    gtk_widget_grab_focus(focus);
  g_object_unref(focus);
}

void AppSidebarContainer::_updateSideBarWidth(double width) {
  // Layout can run many times with the same width, and only a change is worth publishing.
  if (last_width_ == width) return;
  // Stored before the task starts, which reads it after its delay: if two widths arrive in quick
  // succession, both tasks publish the newer one.
  last_width_ = width;
  scope_.Spawn(PublishSideWidthAfterFrame());
}

ui::Task<void> AppSidebarContainer::PublishSideWidthAfterFrame() {
  co_await ui::Delay(std::chrono::milliseconds(0));  // no holder changes during a layout
  if (!mounted_ || !last_width_) co_return;
  // The content's width is what was measured, so the sidebar gets the rest: a view of 1000 with
  // content of 920 gives 80.
  container_.notifier(sideWidthProvider).setValue(container_.read(viewWidthProvider) - *last_width_);
}

void AppSidebarContainer::OnDestination(GtkButton* button, gpointer self) {
  auto* s = static_cast<AppSidebarContainer*>(self);
  // The button's position gives the item. The label is passed by value, so it stays valid if the
  // page switch replaces the items.
  for (size_t i = 0; i < s->destinations_.size(); ++i)
    if (s->destinations_[i] == GTK_WIDGET(button)) return s->_handleToPage(s->shown_.items[i].label);
}

void AppSidebarContainer::OnSettings(GtkButton*, gpointer self) {
  auto* s = static_cast<AppSidebarContainer*>(self);
  if (s->options_.openTools) s->options_.openTools();
}

void AppSidebarContainer::MeasureContent(GtkWidget* box, GtkOrientation orientation, int forSize, int* minimum,
                                         int* natural, int* minimumBaseline, int* naturalBaseline) {
  *minimum = *natural = 0;
  *minimumBaseline = *naturalBaseline = -1;
  // With no child the zero sizes and the -1 baselines, meaning none, set above stand.
  if (GtkWidget* child = OnlyChild(box))
    gtk_widget_measure(child, orientation, forSize, minimum, natural, minimumBaseline, naturalBaseline);
}

void AppSidebarContainer::AllocateContent(GtkWidget* box, int width, int height, int baseline) {
  if (GtkWidget* child = OnlyChild(box)) gtk_widget_allocate(child, width, height, baseline, nullptr);
  // Null once the container is destroyed, while the box may still be laid out by its parent; the
  // child is then still allocated but no width is reported.
  auto* self = static_cast<AppSidebarContainer*>(g_object_get_data(G_OBJECT(box), kSidebarKey));
  // In the mobile view mode the content fills the view and the sidebar width is left alone.
  if (self && !self->mobile_) self->_updateSideBarWidth(width);
}

}  // namespace zelk::app
