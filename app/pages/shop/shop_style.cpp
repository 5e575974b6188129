/*
 * Provides the shop's stylesheet and the widget builders that its pages and dialogs share. The
 * builders attach class names and the stylesheet gives those names their look, so a class renamed
 * on one side must be renamed on the other. Widgets made here are managed: the container they are
 * added to owns them, and callers keep plain pointers. Two helpers deal with messages instead: one
 * cleans up failure texts, the other holds back refreshes that come too quickly.
 */
#include "app/pages/shop/shop_style.h"

#include <sstream>

#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/pages/shop/shop_links.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::shop {

using widgets::CssColor;

std::string shownError(std::string text) {
  // The mark is 11 characters long, its space included. The search restarts from the beginning
  // after each removal, so "Exception: Exception: no plan" becomes "no plan", and a mark formed by
  // joining the two sides of a removed one goes as well.
  for (size_t at; (at = text.find("Exception: ")) != std::string::npos;) text.erase(at, 11);
  return text;
}

void InstallShopCss() {
  pages::InstallPageCss("shop", [] {
    // Read inside the builder, so each run of it takes the colours in force at that moment. The
    // green, red and badge colours below are fixed and do not follow the scheme.
    const auto& s = widgets::Scheme();
    std::ostringstream css;
    // Many rules name the widget type too: "label.zk-dim" colours a label and does nothing on a
    // box. The two-class "zk-selected" rules outrank the plain ones because they are more
    // specific, not because they come later.
    css << ".zk-shop { background: " << CssColor(s.surface) << "; color: " << CssColor(s.onSurface) << "; }\n"
        << ".zk-shop-bar { padding: 8px 12px; }\n"
        << ".zk-shop-bar label.zk-shop-title { font-size: 20px; font-weight: 600; }\n"
        << ".zk-shop-card { border-radius: 16px; padding: 16px; background: " << CssColor(s.surfaceContainerLow)
        << "; border: 1px solid " << CssColor(s.outlineVariant) << "; }\n"
        << ".zk-shop-card.zk-selected { background: " << CssColor(s.primaryContainer) << "; border: 2px solid "
        << CssColor(s.primary) << "; color: " << CssColor(s.onPrimaryContainer) << "; }\n"
        << ".zk-shop-info { border-radius: 16px; padding: 16px; background: " << CssColor(s.primaryContainer)
        << "; color: " << CssColor(s.onPrimaryContainer) << "; }\n"
        << "label.zk-shop-name { font-size: 18px; font-weight: 700; }\n"
        << "label.zk-shop-price { font-size: 22px; font-weight: 700; color: " << CssColor(s.primary) << "; }\n"
        << "label.zk-shop-big { font-size: 22px; font-weight: 700; color: " << CssColor(s.primary) << "; }\n"
        << "label.zk-bold { font-weight: 700; }\n"
        << "label.zk-dim { color: " << CssColor(s.onSurfaceVariant) << "; }\n"
        << "label.zk-strike { text-decoration-line: line-through; color: " << CssColor(s.onSurfaceVariant) << "; }\n"
        << "label.zk-error { color: " << CssColor(s.error) << "; }\n"
        << "label.zk-green { color: #4CAF50; font-weight: 700; }\n"
        << "label.zk-red { color: #F44336; }\n"
        << "label.zk-primary { color: " << CssColor(s.primary) << "; }\n"
        << "label.zk-badge { border-radius: 8px; padding: 2px 8px; font-size: 12px; background: #E8F5E9; color: "
           "#2E7D32; }\n"
        << "label.zk-badge.zk-soldout { background: " << CssColor(s.errorContainer)
        << "; color: " << CssColor(s.onErrorContainer) << "; }\n"
        << "label.zk-sale { border-radius: 8px; padding: 1px 6px; font-size: 11px; background: "
        << CssColor(s.errorContainer) << "; color: " << CssColor(s.onErrorContainer) << "; }\n"
        << "button.zk-chip { border-radius: 10px; padding: 4px 8px; background: " << CssColor(s.surfaceContainerHighest)
        << "; border: none; box-shadow: none; color: " << CssColor(s.onSurface) << "; }\n"
        << "button.zk-chip.zk-selected { background: " << CssColor(s.primary) << "; color: " << CssColor(s.onPrimary)
        << "; }\n"
        << "button.zk-filled { border-radius: 9999px; padding: 10px 16px; background: " << CssColor(s.primary)
        << "; color: " << CssColor(s.onPrimary) << "; border: none; box-shadow: none; font-weight: 600; }\n"
        << "button.zk-filled:disabled { background: " << CssColor(s.surfaceContainerHighest)
        << "; color: " << CssColor(s.onSurfaceVariant) << "; }\n"
        << "button.zk-outlined { border-radius: 9999px; padding: 8px 16px; background: none; border: 1px solid "
        << CssColor(s.outline) << "; box-shadow: none; color: " << CssColor(s.primary) << "; }\n"
        << "button.zk-danger { border-radius: 9999px; padding: 8px 16px; background: none; border: 1px solid "
        << CssColor(s.error) << "; box-shadow: none; color: " << CssColor(s.error) << "; }\n"
        << "button.zk-text { background: none; border: none; box-shadow: none; color: " << CssColor(s.primary)
        << "; }\n"
        << "button.zk-method { border-radius: 12px; padding: 12px; background: " << CssColor(s.surfaceContainerLow)
        << "; border: 1px solid " << CssColor(s.outlineVariant) << "; box-shadow: none; }\n"
        << "button.zk-method.zk-selected { background: " << CssColor(s.primaryContainer) << "; border: 2px solid "
        << CssColor(s.primary) << "; }\n"
        << "box.zk-method-fallback { border-radius: 10px; background: " << CssColor(s.primaryContainer.withAlpha(0.45))
        << "; color: " << CssColor(s.primary) << "; }\n"
        << ".zk-method-picture { border-radius: 8px; }\n"
        << ".zk-shop-note { border-radius: 12px; padding: 12px; background: " << CssColor(s.surfaceContainerHigh)
        << "; }\n"
        << ".zk-shop-warn { border-radius: 12px; padding: 12px; background: " << CssColor(s.errorContainer)
        << "; color: " << CssColor(s.onErrorContainer) << "; }\n"
        << ".zk-shop-dialog { border-radius: 16px; padding: 24px; background: " << CssColor(s.surfaceContainerHigh)
        << "; }\n"
        << ".zk-shop-tabs { border-radius: 9999px; padding: 4px; background: " << CssColor(s.surfaceContainerHighest)
        << "; }\n"
        << ".zk-shop-tabs button { border-radius: 9999px; padding: 6px 12px; background: none; border: none; "
           "box-shadow: none; }\n"
        << ".zk-shop-tabs button.zk-selected { background: " << CssColor(s.surface) << "; font-weight: 700; }\n";
    return css.str();
  });
}

Gtk::Label* MakeLabel(const std::string& text, const std::string& classes) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_wrap(true);
  // Breaks inside a word when it does not fit on a line by itself, so a long order number cannot
  // force the page wider.
  label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  // Reading by words splits at whitespace: "zk-bold zk-primary" adds two classes, and an empty
  // text adds none.
  std::istringstream words(classes);
  for (std::string c; words >> c;) label->add_css_class(c);
  return label;
}

Gtk::Box* MakeRow(const std::string& label, const std::string& value, const std::string& valueClasses) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* l = MakeLabel(label, "zk-dim");
  // The name takes the spare width, which pushes the value to the end of the row.
  l->set_hexpand(true);
  row->append(*l);
  auto* v = MakeLabel(value, valueClasses);
  // Replaces the left alignment that MakeLabel sets.
  v->set_xalign(1);
  v->set_selectable(false);
  row->append(*v);
  return row;
}

// Meant to be called once per bar, since each call appends the widgets and connects the handlers
// again. A null button leaves out that button, and its callback is then unused.
void BuildPageBar(Gtk::Box& bar, const std::string& title, Gtk::Button* back, std::function<void()> onBack,
                  Gtk::Button* refresh, std::function<void()> onRefresh) {
  const auto& l = AppLocalizations::of();
  bar.add_css_class("zk-shop-bar");
  bar.set_spacing(8);
  if (back) {
    back->set_icon_name("go-previous-symbolic");
    back->add_css_class("zk-text");
    // The button shows only an icon, so without this name a screen reader would have no text for
    // it.
    widgets::SetAccessibleName(*back, l.back());
    back->signal_clicked().connect(std::move(onBack));
    bar.append(*back);
  }
  auto* label = MakeLabel(title, "zk-shop-title");
  // Fills the space between the two buttons and so keeps refresh at the far end.
  label->set_hexpand(true);
  bar.append(*label);
  if (refresh) {
    refresh->set_icon_name("view-refresh-symbolic");
    refresh->add_css_class("zk-text");
    refresh->set_tooltip_text(l.refresh());
    // The window tests also find the refresh button by this name.
    widgets::SetAccessibleName(*refresh, l.refresh());
    refresh->signal_clicked().connect(std::move(onRefresh));
    bar.append(*refresh);
  }
}

void BuildPageBody(Gtk::ScrolledWindow& scroller, Gtk::Box& body) {
  body.set_margin_start(16);
  body.set_margin_end(16);
  body.set_margin_bottom(16);
  // There is no sideways scrolling, so content has to fit the width, which is why the labels wrap.
  // The vertical bar appears when the body is taller than the space it has.
  scroller.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller.set_child(body);
  // Takes the height that the page's bar leaves free.
  scroller.set_vexpand(true);
}

// Compares against a steady clock, so a change of the system time neither shortens nor extends the
// wait. The time is only read here: the caller must record each refresh it starts, or the next
// call will not be held back.
bool RefreshTooSoon(const std::optional<std::chrono::steady_clock::time_point>& last) {
  const auto cooldown = std::chrono::milliseconds(1500);
  // The fallback value only keeps the subtraction valid when there was no refresh yet; the check
  // below lets that case through whatever the result.
  const auto since = std::chrono::steady_clock::now() - last.value_or(std::chrono::steady_clock::time_point());
  // Exactly 1500 ms after the last refresh is already allowed, while 1499 ms is not.
  if (!last || since >= cooldown) return false;
  globalState().showNotifier(AppLocalizations::of().pleaseWaitSeconds(
      std::chrono::duration_cast<std::chrono::seconds>(cooldown - since).count()));
  return true;
}

Gtk::Box* MakeDialogBox(int spacing) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, spacing);
  box->add_css_class("zk-shop-dialog");
  // Centring keeps the panel at its own size instead of letting it stretch over the whole layer.
  box->set_halign(Gtk::Align::CENTER);
  box->set_valign(Gtk::Align::CENTER);
  // The width is a minimum, so wider content can still enlarge the panel; -1 leaves the height to
  // the content.
  box->set_size_request(340, -1);
  return box;
}

Gtk::Button* MakeButton(const std::string& text, const std::string& classes) {
  auto* b = Gtk::make_managed<Gtk::Button>(text);
  // Class names are split at whitespace, as in MakeLabel.
  std::istringstream words(classes);
  for (std::string c; words >> c;) b->add_css_class(c);
  // The tests press dialog buttons by this name, so it has to match the visible text.
  widgets::SetAccessibleName(*b, text);
  return b;
}

}  // namespace zelk::app::shop
