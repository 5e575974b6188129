#include "app/widgets/notices/notice_style.h"

namespace zelk::app::notices {
namespace {

// The theme's colours stand in for the notice roles: the raised surface and its muted text,
// the error container and the text on it, the accent for success and the warning colour.
constexpr const char* kNoticeCss = R"css(
.notice-card { border-radius: 12px; padding: 8px 16px; margin-bottom: 8px;
               box-shadow: 0 1px 3px alpha(black, 0.3), 0 3px 8px alpha(black, 0.15); }
.notice-surface { background-color: mix(@theme_bg_color, @theme_fg_color, 0.08);
                  color: mix(@theme_fg_color, @theme_bg_color, 0.2); }
.notice-error { background-color: mix(@theme_bg_color, @error_color, 0.25);
                color: mix(@error_color, @theme_fg_color, 0.5); }
.notice-icon-success { color: @theme_selected_bg_color; }
.notice-icon-warning { color: @warning_color; }
.notice-icon-error { color: mix(@error_color, @theme_fg_color, 0.5); }
.notice-action { padding: 0 8px; min-height: 0; border-radius: 16px; border: none; box-shadow: none;
                 background-color: alpha(@theme_selected_bg_color, 0.22); color: @theme_fg_color; }
)css";

constexpr const char* kInstalledKey = "nimbra-notice-style";

}  // namespace

LevelStyle StyleOf(MessageLevel level) {
  switch (level) {
    case MessageLevel::info:
      return {"notice-surface", nullptr, nullptr};
    case MessageLevel::success:
      return {"notice-surface", "emblem-ok-symbolic", "notice-icon-success"};
    case MessageLevel::warning:
      return {"notice-surface", "dialog-warning-symbolic", "notice-icon-warning"};
    case MessageLevel::error:
      return {"notice-error", "dialog-error-symbolic", "notice-icon-error"};
  }
  return {"notice-surface", nullptr, nullptr};
}

void EnsureNoticeStyle(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!display || g_object_get_data(G_OBJECT(display), kInstalledKey)) return;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kNoticeCss, -1);
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display keeps the sheet for as long as it lives.
  g_object_set_data_full(G_OBJECT(display), kInstalledKey, css, g_object_unref);
}

}  // namespace zelk::app::notices
