/*
 * Builds the DNS settings rows as pairs of accessors over the store: DnsToggle, DnsText and
 * DnsList take a `pick` that reads a field of Dns and a `put` that writes it, and wrap both so
 * that they reach the record inside PatchVortaConfig. DnsListView stacks the override switch and
 * two sections of such rows, and DnsSheet frames that column with a reset action. The rows keep no
 * shared state here; values are read from and written to the store, which must outlive the sheet
 * and a reset still waiting for its answer.
 */
#include "app/pages/settings/dns_view.h"

#include <gtkmm/box.h>

#include "app/common/async/async.h"
#include "app/pages/settings/config_items.h"
#include "app/providers/config_state.h"
#include "app/state/global_state.h"
#include "app/widgets/list/sections.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;
using Strings = std::vector<std::string>;

// The rows over the patch's DNS record: `pick` and `put` see the record itself.
template <class Pick, class Put>
Gtk::Widget* DnsToggle(Store& s, TextOf title, TextOf subtitle, Pick pick, Put put) {
  // The wrappers hold `pick` and `put` by copy, because these parameters end with this call while
  // the row still has to write when the user flips the switch later. Both must name the same
  // field: the IPv6 row reads `d.ipv6` and writes `d.ipv6`.
  return Toggle(
             patchVortaConfigProvider, std::move(title), std::move(subtitle), "",
             [pick](const PatchVortaConfig& p) { return pick(p.dns); },
             [put](PatchVortaConfig& p, bool v) { put(p.dns, v); })
      .build(s);
}
template <class Pick, class Put>
Gtk::Widget* DnsText(Store& s, int maxLength, TextOf title, Pick pick, Put put) {
  return Text(
             patchVortaConfigProvider, std::move(title), "", maxLength,
             [pick](const PatchVortaConfig& p) { return pick(p.dns); },
             [put](PatchVortaConfig& p, const std::string& v) { put(p.dns, v); })
      .build(s);
}
template <class Pick, class Put>
Gtk::Widget* DnsList(Store& s, int maxLength, TextOf title, TextOf subtitle, Pick pick, Put put) {
  // The list is read and written whole: `pick` returns the complete vector and `put` replaces the
  // field with it, so changing one entry of three stores all three again.
  return List(
             patchVortaConfigProvider, std::move(title), std::move(subtitle), "", maxLength,
             [pick](const PatchVortaConfig& p) { return pick(p.dns); },
             [put](PatchVortaConfig& p, const Strings& v) { put(p.dns, v); })
      .build(s);
}

// Builds the rows at once, in the order in which the section receives them. The DNS mode is an
// enum and the name server policy a map, which the three helpers do not cover, so those two rows
// go to patchVortaConfigProvider themselves and spell out `p.dns`.
std::vector<Gtk::Widget*> DnsOptions(Store& s) {
  return {
      DnsToggle(
          s, Msg(&L::status), Msg(&L::statusDesc), [](const Dns& d) { return d.enable; },
          [](Dns& d, bool v) { d.enable = v; }),
      DnsText(
          s, 255, Msg(&L::listen), [](const Dns& d) { return d.listen; },
          [](Dns& d, const std::string& v) { d.listen = v; }),
      DnsToggle(
          s, Msg(&L::useHosts), {}, [](const Dns& d) { return d.useHosts; }, [](Dns& d, bool v) { d.useHosts = v; }),
      DnsToggle(
          s, Msg(&L::useSystemHosts), {}, [](const Dns& d) { return d.useSystemHosts; },
          [](Dns& d, bool v) { d.useSystemHosts = v; }),
      DnsToggle(
          s, Fixed("IPv6"), {}, [](const Dns& d) { return d.ipv6; }, [](Dns& d, bool v) { d.ipv6 = v; }),
      DnsToggle(
          s, Msg(&L::respectRules), Msg(&L::respectRulesDesc), [](const Dns& d) { return d.respectRules; },
          [](Dns& d, bool v) { d.respectRules = v; }),
      DnsToggle(
          s, Fixed("PreferH3"), Msg(&L::preferH3Desc), [](const Dns& d) { return d.preferH3; },
          [](Dns& d, bool v) { d.preferH3 = v; }),
      Options<DnsMode>(
          patchVortaConfigProvider, Msg(&L::dnsMode), "",
          {DnsMode::normal, DnsMode::fakeIp, DnsMode::redirHost, DnsMode::hosts},
          [](const DnsMode& m) { return std::string(Name(m)); },
          [](const PatchVortaConfig& p) { return p.dns.enhancedMode; },
          [](PatchVortaConfig& p, DnsMode m) { p.dns.enhancedMode = m; })
          .build(s),
      DnsText(
          s, 64, Msg(&L::fakeipRange), [](const Dns& d) { return d.fakeIpRange; },
          [](Dns& d, const std::string& v) { d.fakeIpRange = v; }),
      DnsList(
          s, 512, Msg(&L::fakeipFilter), {}, [](const Dns& d) { return d.fakeIpFilter; },
          [](Dns& d, const Strings& v) { d.fakeIpFilter = v; }),
      DnsList(
          s, 2048, Msg(&L::defaultNameserver), Msg(&L::defaultNameserverDesc),
          [](const Dns& d) { return d.defaultNameserver; }, [](Dns& d, const Strings& v) { d.defaultNameserver = v; }),
      MapRow(
          s, L::of().nameserverPolicy(), L::of().nameserverPolicyDesc(), "",
          [](Store& st) { return st.read(patchVortaConfigProvider).dns.nameserverPolicy; },
          [](Store& st, StringMap m) {
            // `m` is captured by reference and moved into the record, so this relies on WriteState
            // running the function once and before it returns.
            WriteState(st, patchVortaConfigProvider,
                       [&](PatchVortaConfig& p) { p.dns.nameserverPolicy = std::move(m); });
          }),
      DnsList(
          s, 2048, Msg(&L::nameserver), Msg(&L::nameserverDesc), [](const Dns& d) { return d.nameserver; },
          [](Dns& d, const Strings& v) { d.nameserver = v; }),
      DnsList(
          s, 2048, Msg(&L::fallback), Msg(&L::fallbackDesc), [](const Dns& d) { return d.fallback; },
          [](Dns& d, const Strings& v) { d.fallback = v; }),
      DnsList(
          s, 2048, Msg(&L::proxyNameserver), Msg(&L::proxyNameserverDesc),
          [](const Dns& d) { return d.proxyServerNameserver; },
          [](Dns& d, const Strings& v) { d.proxyServerNameserver = v; }),
  };
}

// These fields lie one level deeper, in the record's fallbackFilter, but the same helpers serve,
// since `pick` and `put` may walk into the nested value. As part of Dns they also go back to their
// defaults in ResetDns.
std::vector<Gtk::Widget*> FallbackFilterOptions(Store& s) {
  return {
      DnsToggle(
          s, Fixed("Geoip"), {}, [](const Dns& d) { return d.fallbackFilter.geoip; },
          [](Dns& d, bool v) { d.fallbackFilter.geoip = v; }),
      DnsText(
          s, 16, Msg(&L::geoipCode), [](const Dns& d) { return d.fallbackFilter.geoipCode; },
          [](Dns& d, const std::string& v) { d.fallbackFilter.geoipCode = v; }),
      DnsList(
          s, 128, Fixed("Geosite"), {}, [](const Dns& d) { return d.fallbackFilter.geosite; },
          [](Dns& d, const Strings& v) { d.fallbackFilter.geosite = v; }),
      DnsList(
          s, 64, Msg(&L::ipcidr), {}, [](const Dns& d) { return d.fallbackFilter.ipcidr; },
          [](Dns& d, const Strings& v) { d.fallbackFilter.ipcidr = v; }),
      DnsList(
          s, 512, Msg(&L::domain), {}, [](const Dns& d) { return d.fallbackFilter.domain; },
          [](Dns& d, const Strings& v) { d.fallbackFilter.domain = v; }),
  };
}

// After a confirmation the DNS record returns to its defaults; nothing else of the patch changes.
ui::Task<void> ResetDns(Store& s) {
  const auto& l = L::of();
  auto answer = co_await globalState().showMessage(l.resetTip(), l.reset());
  // The answer is opened from the outside in, since each dereference needs the test before it: a
  // result must be there, it must hold a value, and that value must be true. Anything else leaves
  // the record as it was.
  if (!answer || !*answer || !**answer) co_return;
  // Assigning a fresh Dns covers the rows of both sections, the nested filter and the policy map
  // included. The override switch and the system DNS switch live in other providers and keep their
  // values.
  WriteState(s, patchVortaConfigProvider, [](PatchVortaConfig& p) { p.dns = Dns{}; });
}

}  // namespace

// Edits networkSettingProvider instead of the patch, so the reset on the DNS page does not touch
// this switch.
Gtk::Widget* AppendSystemDnsItem(Store& s) {
  return Toggle(
             networkSettingProvider, Msg(&L::appendSystemDns), Msg(&L::appendSystemDnsTip), "network-server-symbolic",
             [](const NetworkProps& n) { return n.appendSystemDns; },
             [](NetworkProps& n, bool on) { n.appendSystemDns = on; })
      .build(s);
}

Gtk::Widget* DnsListView(Store& s) {
  const auto& l = L::of();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  // The state of this provider is the bool itself, not a record with a field, so the reader
  // returns its argument and the writer assigns through the reference.
  Gtk::Widget* overrideRow = Toggle(
                                 overrideDnsProvider, Msg(&L::overrideDns), Msg(&L::overrideDnsDesc), "",
                                 [](const bool& on) { return on; }, [](bool& flag, bool on) { flag = on; })
                                 .build(s);
  column->append(*widgets::generateSection({overrideRow}, std::nullopt, /*isFirst=*/true));
  column->append(*widgets::generateSection(DnsOptions(s), l.options()));
  column->append(*widgets::generateSection(FallbackFilterOptions(s), l.fallbackFilter()));
  return ScrolledList(*column);
}

Gtk::Widget* DnsSheet(Store& s, widgets::SheetType type) {
  const auto& l = L::of();
  // The button only starts the task; the question and the write happen inside ResetDns, after this
  // handler has returned.
  std::vector<widgets::IconButtonData> actions{{"edit-undo-symbolic", [&s] { ui::Spawn(ResetDns(s)); }, l.reset()}};
  return widgets::AdaptiveSheetScaffold(*DnsListView(s), "DNS", std::move(actions), type, l.close(), l.back());
}

}  // namespace zelk::app::settings_pages
