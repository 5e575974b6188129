// ThemeRoot: makes the window's colours follow the theme setting. The brightness comes from the
// theme mode (the desktop's own for "system"), the scheme from the store's scheme of the
// effective primary colour in the stored variant, with black surfaces in the dark scheme while
// pure black is on; each change of any of them publishes the new theme to every widget.
// Lives as long as the window's content. Main loop only.
#pragma once

#include <optional>

#include "app/store/store.h"
#include "app/widgets/colour/scheme.h"

typedef struct _PangoContext PangoContext;

namespace zelk::app {

// The scheme the window shows for the stored theme and the desktop's brightness.
colour::ColorScheme ThemeScheme(ui::store::Container& container);

class ThemeRoot {
 public:
  // Publishes at once; `context` measures the text (held for the root's life).
  ThemeRoot(ui::store::Container& container, PangoContext* context);
  ~ThemeRoot();
  ThemeRoot(const ThemeRoot&) = delete;
  ThemeRoot& operator=(const ThemeRoot&) = delete;

 private:
  void Publish();
  ui::store::Container& container_;
  PangoContext* context_;
  std::optional<colour::ColorScheme> shown_;
  std::vector<ui::store::Subscription> subscriptions_;
};

}  // namespace zelk::app
