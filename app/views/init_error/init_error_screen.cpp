/*
 * Builds the start-up error screen from GTK widgets and handles its copy button. The constructor
 * lays a scrolling page under two floating widgets, the button and a hidden confirmation label. A
 * click goes through a static callback to the copy method, which fills the clipboard, shows the
 * label and starts a timer that hides it. The signal handlers and the timer get the screen as a
 * raw pointer, and the stored handler and timer ids, zero when there is nothing to remove, let the
 * destructor take back the focus handler and the timer.
 */
#include "app/views/init_error/init_error_screen.h"

#include "app/l10n/l10n.h"

namespace zelk::app {
namespace {

// The @ names are colours of the current theme, so the screen follows a light or dark one. White
// text is set only on the solid error colour and the dark confirmation.
constexpr const char* kCss = R"css(
.init-error-title { background: @error_color; color: white; padding: 8px 16px; font-weight: bold; }
.init-error-message { font-weight: bold; }
.init-error-section { font-weight: bold; margin-top: 24px; margin-bottom: 8px; }
.init-error-details { background: alpha(@error_color, 0.15); border: 1px solid alpha(@error_color, 0.5);
                      border-radius: 8px; padding: 12px; font-weight: 600; }
.init-error-stack { background: alpha(@theme_fg_color, 0.08); border-radius: 8px; padding: 12px;
                    font-family: monospace; font-size: 12px; }
.init-error-copy { background: @error_color; color: white; border-radius: 16px; padding: 8px 16px; }
.init-error-toast { background: alpha(black, 0.8); color: white; border-radius: 6px; padding: 8px 16px; }
)css";

// Wraps between words, and inside a word that is longer than the line, such as a long path in a
// stack trace. Being selectable also makes the label focusable, which matters for the first focus.
GtkWidget* SelectableText(const std::string& text, const char* cssClass) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_hexpand(label, TRUE);
  gtk_widget_add_css_class(label, cssClass);
  return label;
}

GtkWidget* SectionLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_add_css_class(label, "init-error-section");
  return label;
}

}  // namespace

// The arguments are moved into the members, so the body must read error_ and stack_, not the
// parameters.
InitErrorScreen::InitErrorScreen(std::string error, std::string stackTrace)
    : error_(std::move(error)), stack_(std::move(stackTrace)) {
  const auto& l10n = AppLocalizations::of();
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1);
  // The styles apply to the whole display, not just to this screen; the init-error prefix keeps
  // them off other widgets.
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display keeps its own reference to the provider, so this one can go.
  g_object_unref(css);

  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* title = gtk_label_new(l10n.initErrorTitle().c_str());
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  gtk_widget_add_css_class(title, "init-error-title");
  gtk_box_append(GTK_BOX(page), title);

  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_margin_start(body, 16);
  gtk_widget_set_margin_end(body, 16);
  gtk_widget_set_margin_top(body, 16);
  gtk_widget_set_margin_bottom(body, 80);  // the floating button never covers the last lines
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning-symbolic");
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 32);
  gtk_box_append(GTK_BOX(row), icon);
  gtk_box_append(GTK_BOX(row), SelectableText(l10n.initErrorMessage(), "init-error-message"));
  gtk_box_append(GTK_BOX(body), row);
  gtk_box_append(GTK_BOX(body), SectionLabel(l10n.errorDetails()));
  gtk_box_append(GTK_BOX(body), SelectableText(error_, "init-error-details"));
  gtk_box_append(GTK_BOX(body), SectionLabel(l10n.stackTraceLabel()));
  gtk_box_append(GTK_BOX(body), SelectableText(stack_, "init-error-stack"));

  // The error and the stack trace scroll together.
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), body);
  // Takes the height left under the title, which therefore stays in place while the body scrolls.
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_box_append(GTK_BOX(page), scroll);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), page);
  GtkWidget* copy = gtk_button_new();
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_box_append(GTK_BOX(content), gtk_image_new_from_icon_name("edit-copy-symbolic"));
  gtk_box_append(GTK_BOX(content), gtk_label_new(l10n.copyDetails().c_str()));
  gtk_button_set_child(GTK_BUTTON(copy), content);
  gtk_widget_add_css_class(copy, "init-error-copy");
  gtk_widget_set_halign(copy, GTK_ALIGN_END);
  gtk_widget_set_valign(copy, GTK_ALIGN_END);
  gtk_widget_set_margin_end(copy, 16);
  gtk_widget_set_margin_bottom(copy, 16);
  g_signal_connect(copy, "clicked", G_CALLBACK(OnCopy), this);
  // The window gives its first focus to the first focusable widget, the message's selectable
  // text, which a label takes by selecting all of it: the button takes it first, when it is
  // shown, so that the screen opens unselected and Enter or Space copies.
  copy_ = copy;
  // The handler's id is kept because it is disconnected on first use, or by the destructor if the
  // button was never shown.
  first_focus_ = g_signal_connect(copy, "map", G_CALLBACK(OnFirstMap), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), copy);

  // Starts empty and hidden; the copy method sets its text on each press.
  toast_ = gtk_label_new("");
  gtk_widget_add_css_class(toast_, "init-error-toast");
  gtk_widget_set_halign(toast_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(toast_, GTK_ALIGN_END);
  gtk_widget_set_margin_bottom(toast_, 24);
  gtk_widget_set_visible(toast_, FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), toast_);

  // A new widget has a floating reference. Sinking it gives the screen a reference of its own, so
  // root_ stays valid even after a window that held it lets go.
  root_ = GTK_WIDGET(g_object_ref_sink(overlay));
}

InitErrorScreen::~InitErrorScreen() {
  // The timer's callback would otherwise run with a pointer to a destroyed screen.
  if (toast_timer_) g_source_remove(toast_timer_);
  // A window may keep the widgets beyond the screen.
  if (first_focus_) g_signal_handler_disconnect(copy_, first_focus_);
  // Drops only the screen's reference; a parent that still holds the overlay keeps it alive.
  g_object_unref(root_);
}

// The headings are fixed text, not localized. With error "A" and stack "B" the lines are the first
// heading, A, an empty line, the second heading, B. An empty stack leaves its heading last.
std::string InitErrorScreen::ClipboardText() const {
  return "=== ERROR ===\n" + error_ + "\n\n=== STACK TRACE ===\n" + stack_;
}

void InitErrorScreen::OnCopy(GtkButton*, gpointer self) { static_cast<InitErrorScreen*>(self)->CopyToClipboard(); }

// The map signal comes each time the button is shown. Disconnecting makes this happen once, so a
// later showing does not pull the focus away from where the user put it, and the zero tells the
// destructor that nothing is left to disconnect.
void InitErrorScreen::OnFirstMap(GtkWidget* copy, gpointer self) {
  auto* screen = static_cast<InitErrorScreen*>(self);
  g_signal_handler_disconnect(copy, screen->first_focus_);
  screen->first_focus_ = 0;
  gtk_widget_grab_focus(copy);
}

void InitErrorScreen::CopyToClipboard() {
  GdkClipboard* clipboard = gtk_widget_get_clipboard(root_);
  gdk_clipboard_set_text(clipboard, ClipboardText().c_str());
  gtk_label_set_text(GTK_LABEL(toast_), AppLocalizations::of().errorDetailsCopied().c_str());
  gtk_widget_set_visible(toast_, TRUE);
  // A second press shows the confirmation again for its own 2 s.
  if (toast_timer_) g_source_remove(toast_timer_);
  toast_timer_ = g_timeout_add(
      2000,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<InitErrorScreen*>(data);
        gtk_widget_set_visible(self->toast_, FALSE);
        // The source ends with this call, so its id must be forgotten, or the next press or the
        // destructor would try to remove a source that no longer exists.
        self->toast_timer_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

std::string InitErrorScreen::ConfirmationText() const {
  // The label keeps its text after it is hidden, so visibility decides whether there is a
  // confirmation.
  if (!gtk_widget_get_visible(toast_)) return {};
  return gtk_label_get_text(GTK_LABEL(toast_));
}

}  // namespace zelk::app
