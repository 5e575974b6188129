/*
 * Puts named CSS rule sets on the default display, one provider per name, reloaded in place when
 * its rules change. Rules given as a builder are also remembered, and one theme listener runs the
 * remembered builders again.
 */
#include "app/pages/page_style.h"

#include <gtk/gtk.h>

#include <map>

#include "app/widgets/context/context.h"

namespace zelk::app::pages {

void InstallPageCss(const std::string& name, const std::string& css) {
  static std::map<std::string, GtkCssProvider*> providers;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GtkCssProvider*& provider = providers[name];
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  gtk_css_provider_load_from_data(provider, css.c_str(), -1);
}

void InstallPageCss(const std::string& name, std::function<std::string()> build) {
  static std::map<std::string, std::function<std::string()>> builders;
  // The entry stored at the end makes this true only for the first call, so one listener serves
  // all builders.
  if (builders.empty()) {
    widgets::OnThemePublished([] {
      for (const auto& [rules, make] : builders) InstallPageCss(rules, make());
    });
  }
  InstallPageCss(name, build());
  builders[name] = std::move(build);
}

}  // namespace zelk::app::pages
