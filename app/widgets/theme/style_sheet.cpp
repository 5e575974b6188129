/*
 * Turns a colour scheme and a text theme into one GTK style sheet and loads it for the default
 * display. The sheet is built as a single string, from general rules for windows, labels and
 * buttons to those for particular classes and controls, and the order matters where two rules are
 * equally specific. Installing it again after a theme change reuses the same provider and replaces
 * its whole content, so the sheet has to be complete each time.
 */
#include "app/widgets/theme/style_sheet.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {

std::string StyleSheet(const ColorScheme& s, const TextTheme& t) {
  auto c = [](const Color& x) { return CssColor(x); };
  std::string css;
  // Doubled braces are how fmt writes a literal brace; the single pairs are the values filled in.
  css += fmt::format("window, .zelk-surface {{ background-color: {}; color: {}; }}\n", c(s.surface), c(s.onSurface));
  // Matches label nodes directly. A size class on the label itself outranks it, but a size set on
  // a parent does not reach the label, because a matching rule beats an inherited value.
  css += fmt::format("label {{ font-size: {}px; }}\n", t.bodyMedium.size);
  css += fmt::format(".title-large {{ font-size: {}px; font-weight: {}; }}\n", t.titleLarge.size, t.titleLarge.weight);
  css +=
      fmt::format(".title-medium {{ font-size: {}px; font-weight: {}; }}\n", t.titleMedium.size, t.titleMedium.weight);
  css += fmt::format(".title-small {{ font-size: {}px; font-weight: {}; }}\n", t.titleSmall.size, t.titleSmall.weight);
  css += fmt::format(".body-small {{ font-size: {}px; }}\n", t.bodySmall.size);
  css += fmt::format(".label-large {{ font-size: {}px; font-weight: {}; }}\n", t.labelLarge.size, t.labelLarge.weight);
  css +=
      fmt::format(".label-medium {{ font-size: {}px; font-weight: {}; }}\n", t.labelMedium.size, t.labelMedium.weight);
  css += fmt::format(".label-small {{ font-size: {}px; font-weight: {}; }}\n", t.labelSmall.size, t.labelSmall.weight);
  // The size is fixed here and does not follow the text theme. The call still has to go through
  // fmt, which turns the doubled braces into single ones.
  css += fmt::format(".headline-small {{ font-size: 24px; }}\n");
  css += fmt::format(".body-large {{ font-size: {}px; }}\n", t.bodyLarge.size);
  css += fmt::format(".body-medium {{ font-size: {}px; }}\n", t.bodyMedium.size);
  // This rule and the next take their size from the theme but fix the weight at 600 and 700, so a
  // change of the theme's weights does not show in them.
  css += fmt::format(".list-header {{ font-size: {}px; font-weight: 600; color: {}; }}\n", t.labelLarge.size,
                     c(s.onSurfaceVariant.opacity80()));
  css += fmt::format(".null-status-label {{ font-size: {}px; font-weight: 700; color: {}; }}\n", t.titleMedium.size,
                     c(s.onSurface.opacity80()));
  // The three colour classes set nothing but the colour, so they can be combined with a size class
  // on the same label.
  css += fmt::format(".on-surface-variant {{ color: {}; }}\n", c(s.onSurfaceVariant));
  css += fmt::format(".outline-text {{ color: {}; }}\n", c(s.outline));
  css += fmt::format(".error-text {{ color: {}; }}\n", c(s.error));
  // Buttons: text buttons, filled, tonal and icon buttons; stadium shaped.
  css += fmt::format(
      "button {{ border-radius: 1000px; min-height: 32px; padding: 4px 12px; background: none; border: none; "
      "box-shadow: none; color: {0}; font-weight: 500; outline-color: {0}; }}\n"
      "button:hover {{ background-color: {1}; }}\n"
      "button:active {{ background-color: {2}; }}\n"
      "button:focus-visible {{ outline: 2px solid {0}; outline-offset: 1px; }}\n"
      "button:disabled {{ color: {3}; }}\n",
      c(s.primary), c(s.primary.opacity10()), c(s.primary.opacity12()), c(s.onSurface.opacity38()));
  // As specific as button:hover and button:active, so the later rule wins: a filled or tonal
  // button keeps its background under the pointer. Placed above the shared button rules, it would
  // lose it to their tints.
  css += fmt::format("button.filled {{ background-color: {}; color: {}; }}\n", c(s.primary), c(s.onPrimary));
  css += fmt::format("button.tonal {{ background-color: {}; color: {}; }}\n", c(s.secondaryContainer),
                     c(s.onSecondaryContainer));
  // Sets no background, so the hover and pressed tints of the shared button rules still show on
  // icon buttons.
  css += fmt::format("button.icon {{ padding: 4px; min-width: 32px; color: {}; }}\n", c(s.onSurfaceVariant));
  // A plain literal that does not pass through fmt, hence the single braces.
  css += "button.compact { padding: 0 8px; min-height: 28px; }\n";
  css += fmt::format("button.flat-surface {{ border-radius: 0; padding: 0; color: {}; }}\n", c(s.onSurface));
  // Cards and rows paint their own surfaces: the stock button look is left out.
  css += fmt::format(
      "button.zelk-card, button.zelk-card:hover, button.zelk-card:active, button.zelk-card:disabled {{ background: "
      "none; "
      "border: none; padding: 0; min-height: 0; min-width: 0; border-radius: 16px; color: {}; font-weight: 400; }}\n"
      "button.zelk-card.selected {{ color: {}; }}\n"
      "button.zelk-card.error {{ color: {}; }}\n"
      "button.zelk-card:focus-visible {{ outline: 2px solid {}; outline-offset: 2px; }}\n",
      c(s.onSurfaceVariant), c(s.onSecondaryContainer), c(s.error), c(s.primary));
  // Rows have square corners, and the negative offset draws the focus ring inside the row, where
  // the card's ring lies outside its edge. The last rule gives subtitles in rows and cards one
  // colour and size.
  css += fmt::format(
      "button.zelk-row {{ padding: 0; border-radius: 0; min-height: 0; font-weight: 400; color: {}; }}\n"
      "button.zelk-row:hover {{ background-color: {}; }}\n"
      "button.zelk-row:focus-visible {{ outline: 2px solid {}; outline-offset: -2px; }}\n"
      ".zelk-row .subtitle, .zelk-card .subtitle {{ color: {}; font-size: {}px; }}\n",
      c(s.onSurface), c(s.onSurface.opacity10()), c(s.primary), c(s.onSurfaceVariant), t.bodyMedium.size);
  // The app bar while it searches: white, or the darkest grey in a dark theme, with grey icons.
  css += fmt::format(
      ".zelk-app-bar.searching {{ background-color: {}; }}\n"
      ".zelk-app-bar.searching button.icon {{ color: #9e9e9e; }}\n",
      s.dark ? "#212121" : "#ffffff");
  // Entries: the outline is painted by the field itself; the entry stays bare.
  css += fmt::format(
      "entry, text, textview {{ background: none; border: none; box-shadow: none; outline: none; color: {}; "
      "caret-color: {}; }}\n"
      "entry selection, text selection {{ background-color: {}; }}\n",
      c(s.onSurface), c(s.primary), c(s.primary.opacity30()));
  // Off, the border and the slider share the outline colour; on, the track and its border become
  // primary and the slider takes the colour meant to lie on primary.
  css += fmt::format(
      "switch {{ border-radius: 1000px; background-color: {}; border: 2px solid {}; }}\n"
      "switch:checked {{ background-color: {}; border-color: {}; }}\n"
      "switch slider {{ border-radius: 1000px; background-color: {}; min-width: 16px; min-height: 16px; }}\n"
      "switch:checked slider {{ background-color: {}; }}\n",
      c(s.surfaceContainerHighest), c(s.outline), c(s.primary), c(s.primary), c(s.outline), c(s.onPrimary));
  // The radio's gradient has to follow the shared checked rule: its background shorthand replaces
  // the primary fill with a primary dot up to 35 percent and the surface colour from 42 percent,
  // the short step between them smoothing the edge.
  css += fmt::format(
      "checkbutton check, checkbutton radio {{ border: 2px solid {}; background: none; color: {}; }}\n"
      "checkbutton check:checked, checkbutton radio:checked {{ border-color: {}; background-color: {}; }}\n"
      "checkbutton radio:checked {{ background: radial-gradient(circle, {} 35%, {} 42%); }}\n"
      "checkbutton check {{ border-radius: 1000px; }}\n",
      c(s.onSurfaceVariant), c(s.onPrimary), c(s.primary), c(s.primary), c(s.primary), c(s.surfaceContainerHigh));
  // The trough and the bar have the same minimum height and radius, so the bar covers its track
  // exactly.
  css += fmt::format(
      "progressbar trough {{ background-color: {}; min-height: 4px; border-radius: 1000px; }}\n"
      "progressbar progress {{ background-color: {}; min-height: 4px; border-radius: 1000px; }}\n",
      c(s.secondaryContainer), c(s.primary));
  css += fmt::format("tooltip {{ background-color: {}; color: {}; border-radius: 4px; }}\n", c(s.inverseSurface),
                     c(s.inverseOnSurface));
  // A radius of 3 is half the minimum width of 6, which makes the ends of the slider round.
  css += fmt::format("scrollbar slider {{ background-color: {}; min-width: 6px; border-radius: 3px; }}\n",
                     c(s.onSurfaceVariant.opacity50()));
  return css;
}

// Meant to be called again for each new scheme or text theme. The provider is kept in a static for
// the life of the process, so the display gets it only once.
void InstallStyleSheet(const ColorScheme& scheme, const TextTheme& text) {
  static GtkCssProvider* provider = nullptr;
  GdkDisplay* display = gdk_display_get_default();
  // Without a display nothing is created, so a later call can still set everything up.
  if (!display) return;
  if (!provider) {
    provider = gtk_css_provider_new();
    // Application priority ranks above the GTK theme, so these rules win over the stock look
    // whatever the specificity of its selectors.
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // A selectable text given the keyboard focus keeps its selection: a dialog would otherwise
  // open with its whole message selected.
  g_object_set(gtk_settings_get_for_display(display), "gtk-label-select-on-focus", FALSE, nullptr);
  const std::string css = StyleSheet(scheme, text);
  // Loading drops the rules of the previous call. The length is in bytes.
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()));
}

}  // namespace zelk::app::widgets
