#include "app/widgets/caption/window_header.h"

namespace zelk::app {
namespace {

// The close button alone takes the error colours; the others keep the plain flat look.
constexpr const char* kCaptionCss = R"css(
.caption-bar { background-color: @theme_bg_color; box-shadow: inset 0 -1px alpha(@theme_fg_color, 0.12); }
.caption-button { min-width: 46px; min-height: 32px; padding: 0; margin: 0; border: none; border-radius: 0;
                  box-shadow: none; background: none; }
.caption-button:hover { background-color: alpha(@theme_fg_color, 0.08); }
.caption-button:active { background-color: alpha(@theme_fg_color, 0.16); }
.caption-close:hover, .caption-close:active { background-color: @error_color; color: white; }
.caption-close:active { background-image: image(alpha(white, 0.12)); }
)css";

void InstallCaptionCss(GdkDisplay* display) {
  if (!display || g_object_get_data(G_OBJECT(display), "zelk-caption-css")) return;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCaptionCss, -1);
  // Above the application's theme, which styles every button (padding, height): GTK takes a
  // property from the sheet of the higher priority whatever the selectors, and at one priority
  // the theme's won, which drew the caption buttons 70 by 40 and the bar 40 high.
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  g_object_set_data_full(G_OBJECT(display), "zelk-caption-css", css, g_object_unref);
}

}  // namespace

WindowHeader::WindowHeader(WindowManager& manager, std::function<void()> close)
    : controller_(manager), actions_(controller_, manager, std::move(close)), bar_(manager, actions_.widget()) {
  InstallCaptionCss(gdk_display_get_default());
}

WindowHeader::~WindowHeader() { controller_.dispose(); }

}  // namespace zelk::app
