#include "app/pages/settings/rule_item.h"

#include <glibmm/markup.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <fmt/format.h>

#include "app/common/async/async.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/settings/selection_actions.h"
#include "app/rules/rule_values.h"
#include "app/state/global_state.h"
#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"
#include "app/widgets/list/sections.h"

namespace zelk::app::settings_pages {
namespace {

// DIRECT green and REJECT orange, each a quarter of the way to the primary colour; MATCH in
// the tertiary (accent) colour; an invalid target in the error colour.
std::string TargetColour(RuleTargetClass c) {
  const auto& s = widgets::Scheme();
  auto blend = [&](double r, double g, double b) {
    auto mix = [](double a, double p) { return static_cast<int>((a * 0.75 + p * 0.25) * 255); };
    return fmt::format("#{:02X}{:02X}{:02X}", mix(r, s.primary.r), mix(g, s.primary.g), mix(b, s.primary.b));
  };
  auto plain = [](const colour::Color& x) {
    return fmt::format("#{:02X}{:02X}{:02X}", static_cast<int>(x.r * 255), static_cast<int>(x.g * 255),
                       static_cast<int>(x.b * 255));
  };
  switch (c) {
    case RuleTargetClass::direct:
      return blend(0.18, 0.62, 0.25);
    case RuleTargetClass::reject:
      return blend(0.93, 0.45, 0.05);
    case RuleTargetClass::match:
      return plain(s.tertiary);
    default:
      return plain(s.error);
  }
}

}  // namespace

Gtk::Widget* RuleItem(const Rule& rule, bool selected, bool selectionMode, std::function<void()> onSelect,
                      std::function<void(const Rule&)> onEdit) {
  const auto& l = AppLocalizations::of();
  const RuleTargetClass cls = ruleTargetClass(rule);
  const bool invalid = cls == RuleTargetClass::invalid;
  const std::string payload =
      rule.ruleAction == RuleAction::RULE_SET ? rule.ruleProvider.value_or("") : rule.content.value_or("");

  auto* trailing = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  if (invalid) {
    trailing->append(
        *widgets::CompactIconButton("dialog-information-symbolic", l.tip(), [message = invalidRuleMessage(rule)] {
          ui::Spawn([](std::string text) -> ui::Task<void> {
            (void)co_await globalState().showMessage(std::move(text), std::nullopt, /*cancelable=*/false);
          }(message));
        }));
  }
  const std::optional<std::string> target = rule.ruleAction == RuleAction::SUB_RULE ? rule.subRule : rule.ruleTarget;
  if (target) {
    const std::string shown = ui::Upper(*target) == "MATCH" ? l.matchTarget() : *target;
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->set_markup("<span foreground=\"" + TargetColour(cls) + "\">" + Glib::Markup::escape_text(shown) + "</span>");
    label->set_ellipsize(Pango::EllipsizeMode::END);
    label->set_max_width_chars(14);
    label->set_tooltip_text(shown);
    trailing->append(*label);
  }
  auto* room = Gtk::make_managed<Gtk::Box>();
  room->set_size_request(kSelectableRowCheckRoom, -1);
  trailing->append(*room);

  widgets::DecorationListItemOptions o;
  o.title = std::string(Name(rule.ruleAction));
  o.subtitle = payload;
  o.selected = selected;
  o.error = invalid;
  o.contentPadding = widgets::Insets{16, 0, 0, 0};
  o.trailing = trailing;
  o.onPressed = selectionMode ? onSelect : std::function<void()>([onEdit, rule] { onEdit(rule); });
  auto* item = Gtk::make_managed<widgets::DecorationListItem>(std::move(o));
  item->set_tooltip_text(payload);
  return SelectableRow(*item, selected, std::move(onSelect), std::string(Name(rule.ruleAction)));
}

}  // namespace zelk::app::settings_pages
