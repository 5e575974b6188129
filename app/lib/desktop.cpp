#include "app/lib/desktop.h"

#include "app/common/print/print.h"
#include "app/gtkwindow/gtk_window_manager.h"
#include "app/prefs/preferences.h"

namespace zelk::app {
namespace {

WindowProps SavedWindowProps() {
  Preferences prefs(Preferences::SharedPreferencesPath());
  auto map = prefs.getConfigMap();
  if (!map) return {};
  auto config = Config::realFromJson(&*map);
  return config ? config->windowProps : WindowProps{};
}

}  // namespace

DesktopShell& DesktopShell::instance() {
  static DesktopShell* shell = new DesktopShell();
  return *shell;
}

GtkWidget* DesktopShell::CreateView() {
  GtkWidget* view = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_hexpand(view, TRUE);
  gtk_widget_set_vexpand(view, TRUE);
  gtk_widget_add_css_class(view, "nimbra-view");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, ".nimbra-view { background-color: #000000; }", -1);
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(view), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return view;
}

void DesktopShell::Attach(GtkWindow* gtkWindow) {
  if (window_) {
    Present();
    return;
  }
  // Until the window container decides what closing means, a close request hides the window.
  auto manager = std::make_shared<GtkWindowManager>(gtkWindow, [this] { (void)window_->hide(); });
  window_ = std::make_unique<Window>(manager, WindowHooks{});
  scope_.Spawn([](Window* w, WindowProps saved) -> ui::Task<void> {
    if (auto r = co_await w->init(saved); !r) {
      ui::commonPrint().log("window init failed: " + ui::compactError(r.error()), ui::PrintLevel::warning);
    }
    (void)co_await w->show();
  }(window_.get(), SavedWindowProps()));
}

void DesktopShell::Present() {
  if (window_) (void)window_->show();
}

}  // namespace zelk::app
