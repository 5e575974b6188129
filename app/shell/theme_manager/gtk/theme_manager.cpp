/*
 * Scales the text of one widget subtree through a CSS provider whose rules are keyed to a class
 * name unique to each manager, and works out the top inset kept in media_. The constructor wraps
 * the child, registers the provider and subscribes to the theme setting and the view size. It then
 * ends in Build, as both subscriptions do, and Build reads all its inputs anew. The wrapping
 * widget's layouts publish that view size, so a resize comes back here as a rebuild.
 */
#include "app/shell/theme_manager/gtk/theme_manager.h"

#include <cmath>

#include "app/providers/config_state.h"
#include "app/shell/theme_manager/gtk/view_size_widget.h"

namespace zelk::app {
namespace {

// GTK's font resolution at a text scale of 1, in its units of 1/1024 dpi.
constexpr double kUnscaledXftDpi = 96.0 * 1024;

double GtkTextScaleFactor() {
  GtkSettings* settings = gtk_settings_get_default();
  int dpi = -1;
  if (settings) g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  // A dpi of 122880 gives 1.25; missing settings leave -1, which falls back to 1.0 like a zero
  // does.
  return dpi > 0 ? dpi / kUnscaledXftDpi : 1.0;
}

int NextThemeId() {
  static int id = 0;
  return ++id;
}

}  // namespace

double ThemeManager::defaultTextScaleFactor() {
  // The first reading stays for the life of the process, so later changes to the GTK setting don't
  // show up here.
  static const double factor = GtkTextScaleFactor();
  return factor;
}

ThemeManager::ThemeManager(ui::store::Container& container, GtkWidget* child, ThemeManagerLinks links)
    : container_(container), links_(std::move(links)), view_size_(container) {
  if (!links_.platformTextScaleFactor) links_.platformTextScaleFactor = defaultTextScaleFactor;
  css_class_ = "nimbra-theme-" + std::to_string(NextThemeId());
  widget_ = GTK_WIDGET(g_object_ref_sink(ViewSizeWidgetNew(child, &view_size_)));
  gtk_widget_set_hexpand(widget_, TRUE);
  gtk_widget_set_vexpand(widget_, TRUE);
  gtk_widget_add_css_class(widget_, css_class_.c_str());
  css_ = gtk_css_provider_new();
  if (GdkDisplay* display = gdk_display_get_default()) {
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(css_),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  text_scale_sub_ = container_.listen(themeSettingProvider, [this](const ThemeProps* previous, const ThemeProps& next) {
    if (!previous || previous->textScale != next.textScale) Build();
  });
  // The top inset is judged against the view's height.
  view_size_sub_ = container_.listen(viewSizeProvider, [this](auto*, auto&) { Build(); });
  Build();
}

ThemeManager::~ThemeManager() {
  // Both subscriptions go first so that no Build can touch the provider released below. The widget
  // is detached because a parent may keep it alive after view_size_ is gone.
  text_scale_sub_.reset();
  view_size_sub_.reset();
  ViewSizeWidgetDetach(widget_);
  if (GdkDisplay* display = gdk_display_get_default()) {
    gtk_style_context_remove_provider_for_display(display, GTK_STYLE_PROVIDER(css_));
  }
  g_object_unref(css_);
  g_object_unref(widget_);
}

void ThemeManager::Build() {
  const double platform = links_.platformTextScaleFactor();
  const double scale = ThemeTextScale(container_.read(themeSettingProvider).textScale, platform);
  const double viewHeight = container_.read(viewSizeProvider).height;
  // An inset change alone updates media_ but leaves the stylesheet as it is, so resizing doesn't
  // reload the CSS.
  const bool rescaled = !css_loaded_ || scale != media_.textScale;
  media_ = {scale, ThemeTopInset(links_.topInset ? links_.topInset() : 0, viewHeight)};
  if (!rescaled) return;
  css_loaded_ = true;
  // GTK already renders text at the desktop's factor: only the difference is applied here.
  const double relative = platform > 0 ? scale / platform : scale;
  // Whole percents, written without the locale's decimal separator.
  const std::string percent = std::to_string(std::lround(relative * 100)) + "%";
  const std::string root = "." + css_class_;
  // With a desktop factor of 1.25 and a scale of 1.4, the relative factor is 1.12 and the root
  // gets 112%.
  const std::string css = root + " { font-size: " + percent + "; }\n" + root + " ." + kFloatingActionClass +
                          " { border-radius: " + std::to_string(kFloatingActionRadius) + "px; }\n";
  gtk_css_provider_load_from_data(css_, css.c_str(), -1);
}

}  // namespace zelk::app
