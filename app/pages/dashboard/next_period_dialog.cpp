/*
 * Asks a yes-or-no question in a modal layer over the page. showNextPeriodDialog finds the modal
 * host of the given widget and hands it a builder; the body made there turns a button click into a
 * call of `answer`, which passes through `close` to settle the returned future. The body keeps no
 * record of the answer and does not close itself, so it depends on the callback it was given.
 */
#include "app/pages/dashboard/next_period_dialog.h"

#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>

#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::dashboard {
namespace {

using widgets::CssColor;

void InstallNextPeriodCss() {
  // The colours are read inside the lambda, so each run of it takes the scheme that is current at
  // that moment.
  pages::InstallPageCss("next-period-dialog", [] {
    const auto& s = widgets::Scheme();
    return ".zk-next-period { border-radius: 16px; padding: 24px; background: " + CssColor(s.surfaceContainerHigh) +
           "; }\n"
           ".zk-next-period label.zk-next-title { font-size: 20px; font-weight: 600; color: " +
           CssColor(s.onSurface) +
           "; }\n"
           ".zk-next-period label.zk-next-text { color: " +
           CssColor(s.onSurfaceVariant) +
           "; }\n"
           ".zk-next-period button { border-radius: 9999px; padding: 8px 16px; box-shadow: none; }\n"
           ".zk-next-period button.zk-next-cancel { background: none; border: none; color: " +
           CssColor(s.primary) +
           "; }\n"
           ".zk-next-period button.zk-next-confirm { background: " +
           CssColor(s.primary) + "; border: none; color: " + CssColor(s.onPrimary) + "; }\n";
  });
}

}  // namespace

// Both click handlers keep their own copy of `answer`, as the parameter is gone once the
// constructor returns.
NextPeriodDialogBody::NextPeriodDialogBody(std::function<void(bool)> answer)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 16) {
  InstallNextPeriodCss();
  const auto& l = AppLocalizations::of();
  add_css_class("zk-next-period");
  set_valign(Gtk::Align::CENTER);
  auto* title = Gtk::make_managed<Gtk::Label>(l.advanceNextPeriodTitle());
  title->add_css_class("zk-next-title");
  title->set_xalign(0);
  title->set_wrap(true);
  append(*title);
  auto* text = Gtk::make_managed<Gtk::Label>(l.advanceNextPeriodMessage());
  text->add_css_class("zk-next-text");
  text->set_wrap(true);
  text->set_max_width_chars(40);
  text->set_xalign(0);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // With no horizontal scrolling the text has to wrap; the natural height is passed on, so a short
  // text gets no empty space and a long one scrolls from 320 pixels.
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_propagate_natural_height(true);
  scroller->set_max_content_height(320);
  scroller->set_child(*text);
  append(*scroller);
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  buttons->set_halign(Gtk::Align::END);
  cancel_.set_label(l.cancel());
  cancel_.add_css_class("zk-next-cancel");
  cancel_.signal_clicked().connect([answer] { answer(false); });
  confirm_.set_label(l.confirmAdvanceNextPeriod());
  confirm_.add_css_class("zk-next-confirm");
  confirm_.signal_clicked().connect([answer] { answer(true); });
  widgets::SetAccessibleName(cancel_, l.cancel());
  widgets::SetAccessibleName(confirm_, l.confirmAdvanceNextPeriod());
  buttons->append(cancel_);
  buttons->append(confirm_);
  append(*buttons);
}

// Leaves 48 pixels of the window's width free, up to a width of 420: a window of 400 gives 352,
// one of 1000 gives 420. The height is ignored because the scroller already limits the text.
void NextPeriodDialogBody::fitWindow(int width, int) { set_size_request(std::min(width - 48, 420), -1); }

ui::Future<std::optional<bool>> showNextPeriodDialog(Gtk::Widget& context) {
  widgets::ModalHost* host = widgets::ModalHost::Of(context);
  // Without a host the future is ready at once with none, so the caller needs no separate error
  // path.
  if (!host) return ui::MakeReadyFuture<std::optional<bool>>(std::nullopt);
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::dialog;
  o.barrierLabel = AppLocalizations::of().cancel();
  // The builder captures `host` by reference and must therefore run before this function returns;
  // `close` is copied into the body, which lives longer.
  return widgets::ShowModal<bool>(*host, o, [&](std::function<void(std::optional<bool>)> close) -> Gtk::Widget* {
    auto* body = Gtk::make_managed<NextPeriodDialogBody>([close](bool yes) { close(yes); });
    body->fitWindow(host->get_width(), host->get_height());
    return body;
  });
}

}  // namespace zelk::app::dashboard
