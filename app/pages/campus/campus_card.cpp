/*
 * Draws the card and keeps its switch and chip in step with the store. A press on the switch or a
 * long press starts a coroutine in scope_, which asks the user where needed and runs the mode's
 * operation through RunReported. Changes in the store come back through the subscriptions to
 * Follow(), which sets the widgets from the values it reads there. The switch therefore shows the
 * stored mode, and following_ tells Follow()'s own writes to it from a user's press.
 */
#include "app/pages/campus/campus_card.h"

#include <gtkmm/gesturelongpress.h>
#include <gtkmm/image.h>

#include "app/l10n/l10n.h"
#include "app/models/patch_config.h"
#include "app/pages/campus/campus_mode.h"
#include "app/pages/page_style.h"
#include "app/providers/config_state.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/list/options_dialog.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::campus {
namespace {

// Runs an operation of the mode as the card does: a failure is logged and shown as a notice
// under the mode's title; true when it went through.
ui::Task<bool> RunReported(std::function<ui::Task<ui::Result<void>>()> operation) {
  auto done = co_await globalState().safeRun<bool>(
      [operation = std::move(operation)]() -> ui::Task<ui::Result<bool>> {
        // The error goes out as the task's result, so that safeRun sees it and can report it under
        // the title given below.
        if (auto ran = co_await operation(); !ran) co_return ui::Fail(ran.error());
        co_return true;
      },
      {.title = AppLocalizations::of().campusNetworkMode()});
  // An empty outcome and a failed one both read as false, so callers show their success notice
  // after a completed operation alone.
  co_return done && done->value_or(false);
}

}  // namespace

CampusNetworkCard::CampusNetworkCard(ui::store::Container& container)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container) {
  const auto& s = widgets::Scheme();
  pages::InstallPageCss("campus-card",
                        ".zk-campus-chip { font-size: 12px; padding: 1px 8px; border-radius: 8px; color: " +
                            widgets::CssColor(s.primary) +
                            "; background: " + widgets::CssColor(s.primary.withAlpha(0.12)) + "; }\n");
  const auto& l = AppLocalizations::of();
  // The Feature sheet's card frame and header, as its other cards have them.
  add_css_class("zk-feature");
  set_size_request(-1, 88);
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("applications-science-symbolic");
  icon->set_pixel_size(18);
  head->append(*icon);
  auto* title = Gtk::make_managed<Gtk::Label>(l.campusNetworkMode());
  title->add_css_class("zk-feature-title");
  title->set_ellipsize(Pango::EllipsizeMode::END);
  title->set_xalign(0);
  title->set_tooltip_text(l.campusNetworkMode());
  head->append(*title);
  append(*head);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  row->set_vexpand(true);
  row->set_valign(Gtk::Align::END);
  row->set_halign(Gtk::Align::END);
  chip_.add_css_class("zk-campus-chip");
  chip_.set_valign(Gtk::Align::CENTER);
  row->append(chip_);
  switch_.set_valign(Gtk::Align::CENTER);
  widgets::SetAccessibleName(switch_, l.campusNetworkMode());
  switch_.signal_state_set().connect(
      [this](bool requested) {
        // Follow() is moving the switch: false lets GTK's default handler run, which brings the
        // state in line with the new active value.
        if (following_) return false;
        // The switch shows the mode, not the press: it moves once an operation changed the mode.
        scope_.Spawn(requested ? SwitchedOn() : SwitchedOff());
        // Returning true below stops the default handler from taking over the requested value. The
        // press has already flipped the active side, though, so Follow() runs once this signal is
        // over and puts it back: with the mode off, a press leaves active true and state false
        // until then. track_obj drops the call if the card is gone by that time.
        switch_.set_state(IsCampusEnabled(container_));
        Glib::signal_idle().connect_once(sigc::track_obj([this] { Follow(); }, *this));
        return true;
      },
      false);
  row->append(switch_);
  append(*row);
  auto press = Gtk::GestureLongPress::create();
  press->signal_pressed().connect([this](double, double) { pickOperator(); });
  add_controller(press);
  // The patch settings and override-DNS are watched too, because the older form of the mode,
  // use-hosts and override-DNS both on, counts as on without the mode's own flag.
  auto follow = [this](auto*, const auto&) { Follow(); };
  subscriptions_.push_back(container_.listen(campusNetworkEnabledProvider, follow));
  subscriptions_.push_back(container_.listen(patchVortaConfigProvider, follow));
  subscriptions_.push_back(container_.listen(overrideDnsProvider, follow));
  subscriptions_.push_back(container_.listen(campusOperatorProvider, follow));
  Follow();
}

void CampusNetworkCard::Follow() {
  const CampusOperator line = container_.read(campusOperatorProvider);
  chip_.set_visible(line != CampusOperator::automatic);
  chip_.set_text(Label(line));
  const bool on = IsCampusEnabled(container_);
  // Both sides are compared because a press can leave active and state apart; checking one of them
  // would miss that.
  if (switch_.get_active() == on && switch_.get_state() == on) return;
  // set_active emits state-set while it runs, so the flag must cover both calls, or the handler
  // would take them for a press and start an operation.
  following_ = true;
  switch_.set_active(on);
  switch_.set_state(on);
  following_ = false;
}

ui::Task<void> CampusNetworkCard::SwitchedOn() {
  const auto& l = AppLocalizations::of();
  auto confirmed = co_await globalState().showMessage(l.campusNetworkNote(), l.campusNetworkMode());
  // A declined question and one that brought no answer both leave the mode as it is.
  if (!confirmed || !confirmed->value_or(false)) co_return;
  ui::store::Container& c = container_;
  if (co_await RunReported([&c] { return EnableCampusNetwork(c); }))
    globalState().showNotifier(l.campusNetworkEnabled());
}

ui::Task<void> CampusNetworkCard::SwitchedOff() {
  const auto& l = AppLocalizations::of();
  ui::store::Container& c = container_;
  if (co_await RunReported([&c] { return DisableCampusNetwork(c); }))
    globalState().showNotifier(l.campusNetworkDisabled());
}

void CampusNetworkCard::pickOperator() { scope_.Spawn(RunOperatorPicker()); }

ui::Task<void> CampusNetworkCard::RunOperatorPicker() {
  widgets::ModalHost* host = widgets::ModalHost::Of(*this);
  if (!host) co_return;
  const CampusOperator current = container_.read(campusOperatorProvider);
  widgets::OptionsDialogRequest<CampusOperator> request{AppLocalizations::of().campusOperatorSelectTitle(),
                                                        {std::begin(kCampusOperators), std::end(kCampusOperators)},
                                                        current,
                                                        [](const CampusOperator& op) { return Label(op); }};
  std::optional<CampusOperator> chosen = co_await widgets::ShowOptionsDialog(*host, std::move(request));
  // Closing the dialog or picking the current line again writes nothing and restarts nothing.
  if (!chosen || *chosen == current) co_return;
  // Stored before enabling, since the lookup takes its subnet from the stored line. The choice
  // stays even if the enabling below fails.
  container_.notifier(campusOperatorProvider).setValue(*chosen);
  // With the mode on, enabling runs again to build the hosts for the new line. Its result is
  // dropped because RunReported has already shown a failure.
  if (IsCampusEnabled(container_)) {
    ui::store::Container& c = container_;
    (void)co_await RunReported([&c] { return EnableCampusNetwork(c); });
    co_return;
  }
  globalState().showNotifier(AppLocalizations::of().campusOperatorSwitchAppliedLater(Label(*chosen)));
}

}  // namespace zelk::app::campus
