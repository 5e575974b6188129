// ThemeManager: the theme root around the window's content. It fixes the text scale of
// everything below it (the user's scale when enabled, else the desktop's, within 0.8 to 1.4),
// keeps the top inset sane, rounds floating action buttons, and publishes the size that the
// content is laid out in to the store. The text scale follows the theme setting, the top inset the
// view's height.
// Lives as long as the root of the UI. Main loop only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "app/shell/theme_manager/theme_scale.h"
#include "app/shell/theme_manager/view_size_layout.h"
#include "app/store/store.h"

namespace zelk::app {

// Floating action buttons below the theme root carry this style class.
inline constexpr const char* kFloatingActionClass = "floating-action";
inline constexpr int kFloatingActionRadius = 16;

struct ThemeManagerLinks {
  // The desktop's text scale factor; unset: GTK's font resolution against 96 dpi.
  std::function<double()> platformTextScaleFactor;
  // The inset that system bars take from the top of the view; a desktop window has none.
  std::function<double()> topInset;
};

class ThemeManager {
 public:
  // Wraps the child (a floating reference is sunk) and applies the theme at once.
  ThemeManager(ui::store::Container& container, GtkWidget* child, ThemeManagerLinks links = {});
  ~ThemeManager();
  ThemeManager(const ThemeManager&) = delete;
  ThemeManager& operator=(const ThemeManager&) = delete;

  // The widget to put where the child was.
  GtkWidget* widget() const { return widget_; }
  // What the subtree is laid out with since the last build.
  const ThemeMedia& media() const { return media_; }

  // The desktop's text scale factor, read once.
  static double defaultTextScaleFactor();

 private:
  void Build();

  ui::store::Container& container_;
  ThemeManagerLinks links_;
  ViewSizeLayoutState view_size_;
  GtkWidget* widget_ = nullptr;  // held
  GtkCssProvider* css_ = nullptr;
  std::string css_class_;
  ThemeMedia media_;
  bool css_loaded_ = false;
  ui::store::Subscription text_scale_sub_;
  ui::store::Subscription view_size_sub_;
};

}  // namespace zelk::app
