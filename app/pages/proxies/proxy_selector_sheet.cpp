/*
 * Builds the node sheet's widgets and runs its two actions. showProxySelectorSheet creates a
 * message notifier and hands it to a body inside a modal layer; the body draws its header and a
 * spinner, then swaps in the tab view on a frame tick and calls onReady on a later one. Both
 * actions pass through RunGuarded, which owns busy_ and spawns the coroutine in scope_. The
 * coroutines write to the notifier, and its change signal makes ShowMessage redraw the bar.
 * Validity is asked again after each wait, because the selector may have gone meanwhile.
 */
#include "app/pages/proxies/proxy_selector_sheet.h"

#include <glibmm/main.h>
#include <gtkmm/separator.h>

#include "app/common/print/print.h"
#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/providers/group_views.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {
namespace {

using widgets::CssColor;

// Writes the scheme's present colours into the style text as plain values. Each sheet's
// constructor calls it, so a sheet opened after a theme change builds its style from the new
// colours.
void InstallSheetCss() {
  const auto& s = widgets::Scheme();
  const bool dark = s.dark;
  std::string css =
      "box.zk-node-sheet { background: " + CssColor(s.surface) +
      "; border-radius: 20px 20px 0 0; }\n"
      "box.zk-node-handle { background: " +
      CssColor(s.outline.withAlpha(dark ? 0.45 : 0.35)) +
      "; border-radius: 2px; min-width: 52px; min-height: 4px; }\n"
      "separator.zk-node-divider { background: " +
      CssColor(s.outline.withAlpha(dark ? 0.28 : 0.18)) +
      "; min-height: 1px; }\n"
      "label.zk-node-title { font-size: 18px; font-weight: 600; }\n"
      "box.zk-node-globe { background: " +
      CssColor(s.primary.withAlpha(0.12)) +
      "; border-radius: 9999px; min-width: 36px; min-height: 36px; }\n"
      "box.zk-node-globe image { color: " +
      CssColor(s.primary) +
      "; }\n"
      "button.zk-node-action { padding: 0; min-height: 0; min-width: 58px; border-radius: 12px; background: none; }\n"
      "button.zk-node-action box.circle { border-radius: 9999px; min-width: 36px; min-height: 36px; background: " +
      CssColor(s.primary.withAlpha(0.12)) +
      "; }\n"
      "button.zk-node-action image, button.zk-node-action label { color: " +
      CssColor(s.primary) +
      "; }\n"
      "button.zk-node-action label { font-size: 10.5px; font-weight: 600; }\n"
      "button.zk-node-action.neutral box.circle { background: " +
      CssColor(s.surfaceContainerHighest) +
      "; }\n"
      "button.zk-node-action.neutral image, button.zk-node-action.neutral label { color: " +
      CssColor(s.onSurfaceVariant) +
      "; }\n"
      "button.zk-node-action:disabled { opacity: 0.55; }\n"
      "button.zk-node-action:disabled image, button.zk-node-action:disabled label { opacity: 0.38; }\n";
  // One rule set per message kind, 0 to 3, named "kind0" to "kind3". ShowMessage uses the same
  // four names and range, so a new kind needs both places changed.
  for (int kind = 0; kind < 4; ++kind) {
    const auto st = messageStyleFor(kind);
    const std::string cls = "box.zk-node-message.kind" + std::to_string(kind);
    css += cls + " { background: " + CssColor(st.background) + "; border-top: 1px solid " +
           CssColor(st.foreground.withAlpha(0.3)) + "; padding: 12px 16px; }\n" + cls + " label, " + cls + " image, " +
           cls + " spinner { color: " + CssColor(st.foreground) + "; font-size: 14px; font-weight: 500; }\n";
  }
  InstallPageCss("proxy-selector-sheet", css);
}

}  // namespace

// Puts the parts in from top to bottom: handle strip, header row, divider, tab slot, message bar.
// The tab slot takes the spare height and holds the spinner until BuildTab runs. The child widgets
// made here belong to their parents, so the raw button pointers are good for as long as the sheet
// is.
ProxySelectorSheetBody::ProxySelectorSheetBody(ui::store::Container& container, ProxySelectorSheetOptions options,
                                               std::shared_ptr<SafeMessageNotifier> messages,
                                               std::function<void()> close)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      container_(container),
      options_(std::move(options)),
      messages_(std::move(messages)),
      close_(std::move(close)) {
  InstallSheetCss();
  const auto& l = AppLocalizations::of();
  add_css_class("zk-node-sheet");
  set_overflow(Gtk::Overflow::HIDDEN);
  // The handle strip: a tap closes the sheet.
  auto* strip = Gtk::make_managed<Gtk::Button>();
  strip->add_css_class("flat-surface");
  auto* handle = Gtk::make_managed<Gtk::Box>();
  handle->add_css_class("zk-node-handle");
  handle->set_halign(Gtk::Align::CENTER);
  handle->set_margin_top(10);
  handle->set_margin_bottom(10);
  strip->set_child(*handle);
  strip->set_margin_top(6);
  strip->set_margin_bottom(4);
  strip->signal_clicked().connect([this] { close_(); });
  widgets::SetAccessibleName(*strip, l.close());
  append(*strip);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  row->set_margin_start(16);
  row->set_margin_end(6);
  row->set_margin_bottom(12);
  auto* globe = Gtk::make_managed<Gtk::Box>();
  globe->add_css_class("zk-node-globe");
  globe->set_valign(Gtk::Align::CENTER);
  globe->set_halign(Gtk::Align::START);
  globe->set_size_request(36, 36);
  auto* globeIcon = Gtk::make_managed<Gtk::Image>();
  globeIcon->set_from_icon_name("network-workgroup-symbolic");
  globeIcon->set_pixel_size(20);
  globeIcon->set_hexpand(true);
  globe->append(*globeIcon);
  row->append(*globe);
  auto* title = Gtk::make_managed<Gtk::Label>(l.nodeSelection());
  title->add_css_class("zk-node-title");
  title->set_xalign(0);
  title->set_hexpand(true);
  title->set_wrap(true);
  title->set_lines(2);
  title->set_ellipsize(Pango::EllipsizeMode::END);
  title->set_margin_start(8);
  row->append(*title);
  renew_ = HeaderAction("folder-download-symbolic", l.renewSubscription(), false);
  renew_->signal_clicked().connect([this] { updateNodes(); });
  latency_ = HeaderAction("network-transmit-receive-symbolic", l.latencyTest(), false);
  latency_->signal_clicked().connect([this] { latencyTest(); });
  close_button_ = HeaderAction("window-close-symbolic", l.turnOff(), true);
  close_button_->signal_clicked().connect([this] { close_(); });
  for (auto* b : {renew_, latency_, close_button_}) row->append(*b);
  append(*row);
  auto* divider = Gtk::make_managed<Gtk::Separator>();
  divider->add_css_class("zk-node-divider");
  append(*divider);
  tab_slot_.set_vexpand(true);
  tab_spinner_.set_size_request(32, 32);
  tab_spinner_.set_halign(Gtk::Align::CENTER);
  tab_spinner_.set_valign(Gtk::Align::CENTER);
  tab_spinner_.set_vexpand(true);
  tab_spinner_.start();
  tab_slot_.append(tab_spinner_);
  append(tab_slot_);
  bar_row_.set_spacing(12);
  bar_spinner_.set_size_request(20, 20);
  bar_icon_.set_pixel_size(20);
  bar_text_.set_wrap(true);
  bar_text_.set_xalign(0);
  bar_text_.set_hexpand(true);
  bar_row_.append(bar_spinner_);
  bar_row_.append(bar_icon_);
  bar_row_.append(bar_text_);
  bar_row_.add_css_class("zk-node-message");
  bar_.set_child(bar_row_);
  bar_.set_transition_type(Gtk::RevealerTransitionType::SLIDE_UP);
  bar_.set_transition_duration(200);
  bar_.set_reveal_child(false);
  append(bar_);
  // The signal covers later messages; the direct call after it shows one that the notifier may
  // already hold.
  messages_->signalChanged().connect([this] { ShowMessage(); });
  ShowMessage();
  // The tab view comes one frame after the sheet.
  build_tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    // Cleared before BuildTab, which stores the id of its own tick in the same field; clearing
    // afterwards would lose that id. Returning false removes this callback, so a kept id would
    // also make the destructor remove a tick that is gone.
    build_tick_ = 0;
    BuildTab();
    return false;
  });
  // Gives the two action buttons their first sensitivity, which also depends on isValid and not on
  // busy_ alone.
  SetBusy(false);
}

// Stops what could still call into the body: the pending close and the pending frame tick. The
// alive flag is shared with the idle callback, so that one can see the end of the body without
// touching it.
ProxySelectorSheetBody::~ProxySelectorSheetBody() {
  *alive_ = false;
  close_idle_.disconnect();
  if (build_tick_ && gobj()) remove_tick_callback(build_tick_);
  // The key is shared by successive openings, so it is cleared just when it still points to this
  // sheet's view; a view that another sheet has stored there stays.
  if (options_.key && options_.key->view == tab_) options_.key->view = nullptr;
}

// Makes a button with a round icon above a caption of at most two lines. The button is managed and
// has no parent yet, so the caller must append it to a container, which then owns it.
Gtk::Button* ProxySelectorSheetBody::HeaderAction(const std::string& icon, const std::string& caption, bool neutral) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->add_css_class("zk-node-action");
  if (neutral) button->add_css_class("neutral");
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
  auto* circle = Gtk::make_managed<Gtk::Box>();
  circle->add_css_class("circle");
  circle->set_halign(Gtk::Align::CENTER);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon);
  image->set_pixel_size(19);
  // The circle is wider than the icon (36 against 19 pixels). Expanding the image over the whole
  // width centres the icon; without it the icon would sit at the circle's start.
  image->set_hexpand(true);
  circle->append(*image);
  column->append(*circle);
  auto* label = Gtk::make_managed<Gtk::Label>(caption);
  label->set_justify(Gtk::Justification::CENTER);
  label->set_wrap(true);
  label->set_lines(2);
  label->set_ellipsize(Pango::EllipsizeMode::END);
  label->set_max_width_chars(8);
  column->append(*label);
  button->set_child(*column);
  button->set_size_request(58, -1);
  widgets::SetAccessibleName(*button, caption);
  return button;
}

// Replaces the spinner with the real view. If the selector has gone by then, the spinner stays,
// tab_ stays null and onReady is not called.
void ProxySelectorSheetBody::BuildTab() {
  if (!Valid()) return;
  tab_slot_.remove(tab_spinner_);
  auto* view = Gtk::make_managed<ProxiesTabView>(container_, [this, alive = alive_] {
    // A selection closes the sheet after this frame unless the site keeps it open.
    if (options_.closeOnSelect && !options_.closeOnSelect()) return;
    // A second selection before the idle runs replaces the pending close, so close_ is not called
    // twice. The close waits for the idle because closing here would take the sheet down while its
    // view is still inside this callback.
    close_idle_.disconnect();
    close_idle_ = Glib::signal_idle().connect([this, alive] {
      // The flag is a shared copy, so it can be read even when the body is gone; close_ is a
      // member and must be read after this check.
      if (*alive) close_();
      return false;
    });
  });
  tab_ = view;
  if (options_.key) options_.key->view = view;
  tab_slot_.append(*view);
  // Waits for one more frame, so that onReady comes after the view has been put into the sheet and
  // not from inside BuildTab.
  build_tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    build_tick_ = 0;
    if (options_.onReady) options_.onReady();
    return false;
  });
}

bool ProxySelectorSheetBody::actionsEnabled() const { return !busy_ && Valid(); }

// The one place that changes busy_, so the buttons follow it. They are worked out again just here:
// a change of isValid alone does not update them.
void ProxySelectorSheetBody::SetBusy(bool busy) {
  busy_ = busy;
  renew_->set_sensitive(actionsEnabled());
  latency_->set_sensitive(actionsEnabled());
}

// Lets one action run at a time. busy_ is set before the coroutine is spawned, so a second press
// in the same turn of the loop is already refused. An action refused here is dropped, not queued.
void ProxySelectorSheetBody::RunGuarded(std::function<ui::Task<void>()> action) {
  if (busy_ || !Valid()) return;
  SetBusy(true);
  // The lambda captures nothing and takes its values as parameters, because parameters are kept in
  // the coroutine's frame while captures would die with the temporary lambda at its first
  // suspension.
  scope_.Spawn([](ProxySelectorSheetBody* self, std::function<ui::Task<void>()> run) -> ui::Task<void> {
    try {
      co_await run();
    } catch (...) {
      // The buttons must come back on failure too, or both would stay off while the sheet is open.
      // The error then goes on to the scope.
      self->SetBusy(false);
      throw;
    }
    self->SetBusy(false);
  }(this, std::move(action)));
}

void ProxySelectorSheetBody::latencyTest() {
  RunGuarded([this] { return OnLatencyTest(); });
}

void ProxySelectorSheetBody::updateNodes() {
  RunGuarded([this] { return OnUpdateNodes(); });
}

// Tests the group the tab view shows. Before the view exists, or when it has no current group, the
// group comes from the profile's stored group name and the list of current groups.
ui::Task<void> ProxySelectorSheetBody::OnLatencyTest() {
  if (!Valid()) co_return;
  const auto& l = AppLocalizations::of();
  messages_->set(ProxySheetMessage{l.testingNodeLatency(), 3});
  std::optional<Group> group = tab_ ? tab_->currentGroup() : std::nullopt;
  if (!group) {
    const auto profile = container_.read(currentProfileProvider);
    group = preferredDelayTestGroup(profile ? profile->currentGroupName : std::nullopt,
                                    container_.read(currentGroupsStateProvider).value);
  }
  // The error is kept as text so that success and failure both pass the validity check below
  // before anything is reported.
  std::string failure;
  try {
    if (group) co_await delayTest(container_, group->all, group->testUrl.value_or(""));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The selector may have gone during the test; then the result is neither shown nor logged.
  if (!Valid()) co_return;
  if (!failure.empty()) {
    ui::commonPrint().log("Latency test failed: " + failure, ui::PrintLevel::warning);
    messages_->set(ProxySheetMessage{l.latencyTest() + " " + l.loadingFailed(), 2});
    co_return;
  }
  messages_->set(ProxySheetMessage{l.nodeTestCompleted(), 1});
}

// Runs the site's updateNodes and turns its result into one message of kind 2 for a failure or
// kind 1 for a success, after a kind 3 message while it runs.
ui::Task<void> ProxySelectorSheetBody::OnUpdateNodes() {
  if (!Valid()) co_return;
  const auto& l = AppLocalizations::of();
  messages_->set(ProxySheetMessage{l.updateNodeSubscription(), 3});
  // Starts as a failure, so a site that gave no updateNodes gets the failure message and not a
  // success.
  ui::Result<SubscriptionSyncOutcome> outcome = ui::Fail(ui::Error::State("no subscription"));
  if (options_.updateNodes) outcome = co_await options_.updateNodes();
  if (!Valid()) {
    // Takes the progress message away, since no outcome will follow to replace it.
    messages_->set(std::nullopt);
    co_return;
  }
  if (!outcome) {
    messages_->set(ProxySheetMessage{l.updateProfileFailed(outcome.error().Message()), 2});
  } else if (outcome->errorMessage) {
    // A sync can return normally and still carry an error text, so this is asked before success is
    // reported. With no text, usedLocalFallback chooses between the two success messages.
    messages_->set(ProxySheetMessage{*outcome->errorMessage, 2});
  } else {
    messages_->set(ProxySheetMessage{
        outcome->usedLocalFallback ? l.localProfileUpdateSuccessNetworkFailed() : l.updateNodeSubscriptionSuccess(),
        1});
  }
}

// Brings the bar in line with the notifier. For a cleared message it just closes the revealer and
// leaves text and colour alone, so the bar does not go blank while it slides away.
void ProxySelectorSheetBody::ShowMessage() {
  const auto& m = messages_->value();
  bar_.set_reveal_child(m.has_value());
  if (!m) return;
  // A kind outside 0 to 3 has no style rules, so it is shown as kind 0; 7, for example, becomes 0.
  const int kind = m->kind >= 0 && m->kind <= 3 ? m->kind : 0;
  // All four classes go first, as the bar row is reused and an earlier kind's colours would
  // otherwise stay beside the new ones.
  for (int k = 0; k < 4; ++k) bar_row_.remove_css_class("kind" + std::to_string(k));
  bar_row_.add_css_class("kind" + std::to_string(kind));
  // Kind 3 means still running: the spinner takes the icon's place, and it is stopped for the
  // other kinds.
  bar_spinner_.set_visible(kind == 3);
  bar_spinner_.set_spinning(kind == 3);
  bar_icon_.set_visible(kind != 3);
  bar_icon_.set_from_icon_name(messageStyleFor(kind).icon);
  bar_text_.set_text(m->text);
}

ui::Future<std::optional<int>> showProxySelectorSheet(Gtk::Widget& context, ui::store::Container& container,
                                                      ProxySelectorSheetOptions options) {
  widgets::ModalHost* host = widgets::ModalHost::Of(context);
  // Without a modal host around `context` no sheet is made and the caller gets a future that is
  // already complete with no value.
  if (!host) return ui::MakeReadyFuture<std::optional<int>>(std::nullopt);
  // Shared between the body and the completion callback below, so it can still be disposed when
  // the body is gone.
  auto messages = std::make_shared<SafeMessageNotifier>();
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::bottomSheet;
  o.barrierOpacity = 0.32;
  o.blur = false;
  o.barrierLabel = AppLocalizations::of().close();
  // Read once: the sheet's height is fixed at opening and does not follow a later resize. For a
  // host 760 high, 760 * 0.78 = 592.8 is cut to 592.
  const int height = host->get_height();
  // The builder borrows this function's locals by reference and moves `options` out, so it relies
  // on being called once and before this function returns. The body closes with nullopt in all
  // cases, so the future tells that the sheet closed, not what was picked.
  auto done = widgets::ShowModal<int>(*host, o, [&](std::function<void(std::optional<int>)> close) -> Gtk::Widget* {
    auto* body = Gtk::make_managed<ProxySelectorSheetBody>(container, std::move(options), messages,
                                                           [close] { close(std::nullopt); });
    body->set_size_request(-1, static_cast<int>(height * 0.78));
    return body;
  });
  // Late results of running actions are dropped once the sheet has closed.
  auto keep = std::make_shared<ui::Registration>();
  *keep = done.OnComplete([messages, keep] { messages->dispose(); });
  return done;
}

}  // namespace zelk::app::pages
