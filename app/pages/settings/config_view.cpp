/*
 * Builds the basic configuration page from rows over the kernel patch, the network settings and
 * the test URL. generalItems lists the rows in page order, and ConfigView puts them in one
 * scrolled section. Edits made here go through WriteState, which replaces a holder's state by a
 * changed copy, and the rows showing that value redraw from the holder. Handlers that open a
 * dialog look up the modal host at the click and do nothing when there is none. LogLevelItem is
 * not part of the list and is left for a caller to place.
 */
#include "app/pages/settings/config_view.h"

#include <gtkmm/box.h>

#include <any>

#include "app/common/async/async.h"
#include "app/common/utils/text.h"
#include "app/helpers/helpers.h"
#include "app/models/patch_config.h"
#include "app/pages/campus/campus_mode.h"
#include "app/pages/settings/config_items.h"
#include "app/pages/settings/dns_view.h"
#include "app/pages/settings/port_dialog.h"
#include "app/providers/config_state.h"
#include "app/providers/remote_state.h"
#include "app/widgets/input/input_dialog.h"
#include "app/widgets/inputpage/input_pages.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/list/options_dialog.h"
#include "app/widgets/list/sections.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/navigation/navigator.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;

// A toggle over one field of the kernel patch.
template <class F, class W>
Gtk::Widget* PatchToggle(Store& s, TextOf title, TextOf subtitle, std::string icon, F pick, W write) {
  return Toggle(patchVortaConfigProvider, std::move(title), std::move(subtitle), std::move(icon), pick, write).build(s);
}

// The subtitle is the stored agent, or the default text while globalUa is unset. Because the row
// follows the holder, clearing the value in the dialog changes the subtitle without further code.
Gtk::Widget* UaItem(Store& s) {
  const auto& l = L::of();
  auto* row = FollowingRow(
      s, patchVortaConfigProvider, l.userAgent(),
      [](Store& st) { return st.read(patchVortaConfigProvider).globalUa.value_or(L::of().defaultText()); },
      "computer-symbolic");
  row->signal_clicked().connect([row, &s] {
    widgets::ModalHost* host = widgets::ModalHost::Of(*row);
    if (!host) return;
    // The empty string stands for "no agent set". It is both the sole option and the current one,
    // and the label function shows the default text for it.
    widgets::OptionsDialogRequest<std::string> request{
        L::of().userAgent(), {""}, std::string(), [](const std::string&) { return L::of().defaultText(); }};
    ui::Spawn([](widgets::ModalHost* h, widgets::OptionsDialogRequest<std::string> r, Store& st) -> ui::Task<void> {
      (void)co_await widgets::ShowOptionsDialog(*h, std::move(r));
      // The only choice is none, and so is a dismissal.
      WriteState(st, patchVortaConfigProvider, [](PatchVortaConfig& p) { p.globalUa.reset(); });
    }(host, std::move(request), s));
  });
  return row;
}

Gtk::Widget* KeepAliveIntervalItem(Store& s) {
  const auto& l = L::of();
  auto* row = FollowingRow(
      s, patchVortaConfigProvider, l.keepAliveIntervalDesc(),
      [](Store& st) {
        return std::to_string(st.read(patchVortaConfigProvider).keepAliveInterval) + " " + L::of().seconds();
      },
      "alarm-symbolic");
  row->signal_clicked().connect([row, &s] {
    const auto& t = L::of();
    // The interval is read again at the click, so the dialog starts from the stored number and not
    // from the one shown when the row was built.
    widgets::InputDialogRequest r =
        SecondsRequest(t.keepAliveIntervalDesc(), s.read(patchVortaConfigProvider).keepAliveInterval, t.interval());
    r.maxLength = 10;
    AskText(*row, std::move(r), [&s](std::string text) {
      // The validator has seen this text, but the dialog returns a string, so it is parsed again
      // here. A text that is no number leaves the interval as it was.
      if (auto n = ParseInteger(text))
        WriteState(s, patchVortaConfigProvider, [n](PatchVortaConfig& p) { p.keepAliveInterval = *n; });
    });
  });
  return row;
}

// An empty result means that the service prescribes nothing: either there is no remote
// configuration or its URL is blank. Trimming makes a URL of spaces count as blank.
std::string RemoteTestUrl(Store& s) {
  const auto& remote = s.read(remoteConfigProvider);
  if (!remote) return "";
  return ui::Trim(remote->testUrl);
}

// The kind of row is chosen when it is built. The prescribed form gets no click handler and
// follows the effective URL; the editable form follows and writes the URL in the application
// settings.
Gtk::Widget* TestUrlItem(Store& s) {
  const auto& l = L::of();
  // A test URL the service prescribes is shown, not edited.
  if (!RemoteTestUrl(s).empty())
    return FollowingRow(
        s, effectiveTestUrlProvider, l.testUrl(), [](Store& st) { return st.read(effectiveTestUrlProvider); },
        "network-cellular-signal-good-symbolic");
  auto* row = FollowingRow(
      s, appSettingProvider, l.testUrl(), [](Store& st) { return st.read(appSettingProvider).testUrl; },
      "network-cellular-signal-good-symbolic");
  row->signal_clicked().connect([row, &s] {
    const auto& t = L::of();
    widgets::InputDialogRequest r;
    r.title = t.testUrl();
    r.value = s.read(appSettingProvider).testUrl;
    r.resetValue = AppSettingProps::kDefaultTestUrl;
    r.maxLength = 2048;
    // The empty check comes first so that an empty entry gets its own message and not the one
    // about a malformed address.
    r.validator = [](const std::string& text) -> widgets::Validation {
      const auto& m = L::of();
      if (text.empty()) return m.emptyTip(m.testUrl());
      if (!ui::isUrl(text)) return m.urlTip(m.testUrl());
      return std::nullopt;
    };
    AskText(*row, std::move(r), [&s](std::string text) {
      WriteState(s, appSettingProvider, [&](AppSettingProps& a) { a.testUrl = text; });
    });
  });
  return row;
}

Gtk::Widget* PortItem(Store& s) {
  // The subtitle follows mixedPort in the holder, so the row needs no answer from the dialog and
  // the returned task is dropped.
  auto* row = FollowingRow(
      s, patchVortaConfigProvider, L::of().port(),
      [](Store& st) { return std::to_string(st.read(patchVortaConfigProvider).mixedPort); }, "find-location-symbolic");
  row->signal_clicked().connect([row, &s] {
    if (widgets::ModalHost* host = widgets::ModalHost::Of(*row)) (void)ShowPortDialog(*host, s);
  });
  return row;
}

// Campus mode manages the hosts: only their shape shows.
std::string MaskedKey(const std::string& key) {
  if (key.empty()) return "****";
  std::string out = "****";
  for (char c : key)
    if (c == '.') out += ".****";
  return out;
}
std::string MaskedValue(const std::string& value) {
  if (value.empty()) return "***";
  return value.find(':') != std::string::npos ? "****:****:****:****" : "***.***.***.***";
}

// Masking and read-only mode must depend on the same condition. MapRow evaluates both in one
// click, so masked entries are shown on a locked page and never come back to the writer. If the
// two conditions differed, the stars would be stored as the real hosts.
Gtk::Widget* HostsItem(Store& s) {
  return MapRow(
      s, "Hosts", L::of().hostsDesc(), "view-list-symbolic",
      [](Store& st) {
        // This is a copy of the stored map, so masking it leaves the holder's hosts untouched.
        StringMap entries = st.read(patchVortaConfigProvider).hosts;
        if (campus::IsCampusEnabled(st))
          for (auto& [k, v] : entries) k = MaskedKey(k), v = MaskedValue(v);
        return entries;
      },
      [](Store& st, StringMap hosts) {
        WriteState(st, patchVortaConfigProvider, [&](PatchVortaConfig& p) { p.hosts = std::move(hosts); });
      },
      [](Store& st) { return campus::IsCampusEnabled(st); });
}

// The switch and the two credential rows share networkSettingProvider. The credentials sit in a
// box of their own so that one visibility change hides both while authentication is off.
Gtk::Widget* AuthenticationItems(Store& s) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  ConfigToggleItem toggle;
  toggle.title = [](const L& l) { return l.authentication(); };
  toggle.subtitle = [](const L& l) { return l.authenticationDesc(); };
  toggle.icon = "dialog-password-symbolic";
  toggle.selector = Select(networkSettingProvider, [](const NetworkProps& n) { return n.authentication.enable; });
  toggle.onChanged = [](Store& st, bool on) {
    // The switch and the drawn credentials go into one copy of the state, so listeners never see
    // authentication on with the name still waiting to be filled in. The user name alone decides:
    // switching off and on again keeps an existing name and its password, while an empty name gets
    // a new pair.
    WriteState(st, networkSettingProvider, [on](NetworkProps& n) {
      n.authentication.enable = on;
      // The first switch-on draws credentials, so the port is never open without them.
      if (on && n.authentication.username.empty()) {
        n.authentication.username = ui::generateRandomSecret(8);
        n.authentication.password = ui::generateRandomSecret(16);
      }
    });
  };
  column->append(*toggle.build(s));

  auto* credentials = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  auto trim = [](const std::string& t) { return ui::Trim(t); };
  ConfigTextItem account;
  account.title = [](const L& l) { return l.account(); };
  account.icon = "avatar-default-symbolic";
  account.maxLength = 128;
  account.selector = Select(networkSettingProvider, [](const NetworkProps& n) { return n.authentication.username; });
  // The credentials travel as "user:password": the user name keeps no colon.
  account.normalizer = [trim](const std::string& t) -> std::optional<std::string> {
    // Trimming happens twice because removing a colon can expose a space: ": bob" becomes " bob"
    // and then "bob". An entry of colons alone becomes empty, which the text row's validator
    // refuses.
    std::string out;
    for (char c : trim(t))
      if (c != ':') out.push_back(c);
    return trim(out);
  };
  account.onChanged = [](Store& st, std::string v) {
    WriteState(st, networkSettingProvider, [&](NetworkProps& n) { n.authentication.username = v; });
  };
  ConfigTextItem password;
  password.title = [](const L& l) { return l.password(); };
  password.icon = "dialog-password-symbolic";
  password.maxLength = 512;
  password.selector = Select(networkSettingProvider, [](const NetworkProps& n) { return n.authentication.password; });
  // Colons may stay in the password. As the user name has none, the first colon of the joined pair
  // still marks where the password starts.
  password.normalizer = [trim](const std::string& t) -> std::optional<std::string> { return trim(t); };
  password.onChanged = [](Store& st, std::string v) {
    WriteState(st, networkSettingProvider, [&](NetworkProps& n) { n.authentication.password = v; });
  };
  credentials->append(*account.build(s));
  credentials->append(*password.build(s));
  // The starting visibility has to be set here, because FollowSelection reports only later changes
  // and not the value it starts from.
  credentials->set_visible(s.read(networkSettingProvider).authentication.enable);
  column->append(*credentials);
  FollowSelection<bool>(*credentials, s, toggle.selector,
                        [credentials](const bool& on) { credentials->set_visible(on); });
  return column;
}

}  // namespace

// The order of this list is the order on the page. `t` is a short name for Msg, which turns a
// catalogue member into a text looked up when the row is built.
std::vector<Gtk::Widget*> generalItems(Store& s) {
  auto t = Msg;
  return {
      UaItem(s),
      KeepAliveIntervalItem(s),
      TestUrlItem(s),
      PortItem(s),
      HostsItem(s),
      PatchToggle(
          s, [](const L&) { return std::string("IPv6"); }, t(&L::ipv6Desc), "network-wired-symbolic",
          [](const PatchVortaConfig& p) { return p.ipv6; }, [](PatchVortaConfig& p, bool on) { p.ipv6 = on; }),
      PatchToggle(
          s, t(&L::allowLan), t(&L::allowLanDesc), "network-workgroup-symbolic",
          [](const PatchVortaConfig& p) { return p.allowLan; }, [](PatchVortaConfig& p, bool on) { p.allowLan = on; }),
      AuthenticationItems(s),
      PatchToggle(
          s, t(&L::unifiedDelay), t(&L::unifiedDelayDesc), "view-restore-symbolic",
          [](const PatchVortaConfig& p) { return p.unifiedDelay; },
          [](PatchVortaConfig& p, bool on) { p.unifiedDelay = on; }),
      AppendSystemDnsItem(s),
      PatchToggle(
          s, t(&L::findProcessMode), t(&L::findProcessModeDesc), "system-search-symbolic",
          [](const PatchVortaConfig& p) { return p.findProcessMode == FindProcessMode::always; },
          [](PatchVortaConfig& p, bool on) {
            // The switch maps an enum to two states: `always` reads as on and any other mode as
            // off. A flip writes one of these two values.
            p.findProcessMode = on ? FindProcessMode::always : FindProcessMode::off;
          }),
      PatchToggle(
          s, t(&L::tcpConcurrent), t(&L::tcpConcurrentDesc), "media-seek-forward-symbolic",
          [](const PatchVortaConfig& p) { return p.tcpConcurrent; },
          [](PatchVortaConfig& p, bool on) { p.tcpConcurrent = on; }),
      PatchToggle(
          s, t(&L::geodataLoader), t(&L::geodataLoaderDesc), "drive-harddisk-symbolic",
          [](const PatchVortaConfig& p) { return p.geodataLoader == GeodataLoader::memconservative; },
          [](PatchVortaConfig& p, bool on) {
            // The same mapping applies here: the switch is on for `memconservative`, and switching
            // it off writes `standard`.
            p.geodataLoader = on ? GeodataLoader::memconservative : GeodataLoader::standard;
          }),
  };
}

// The options are listed from the most to the least verbose, and the dialog keeps that order. The
// chosen index is mapped back through the same list, so picking the fourth entry, index 3, stores
// `error`. Labels come from Name(level) and are not translated.
Gtk::Widget* LogLevelItem(Store& s) {
  ConfigOptionsItem<LogLevel> item;
  item.title = [](const L& l) { return l.logLevel(); };
  item.icon = "dialog-information-symbolic";
  item.selector = Select(patchVortaConfigProvider, [](const PatchVortaConfig& p) { return p.logLevel; });
  item.options = {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error, LogLevel::silent};
  item.textBuilder = [](const LogLevel& level) { return std::string(Name(level)); };
  item.onChanged = [](Store& st, LogLevel level) {
    WriteState(st, patchVortaConfigProvider, [level](PatchVortaConfig& p) { p.logLevel = level; });
  };
  return item.build(s);
}

// The rows are built anew for each view and take their values from the store, so several views can
// show the same settings at once.
Gtk::Widget* ConfigView(Store& s) {
  return ScrolledList(*widgets::generateSection(generalItems(s), std::nullopt, /*isFirst=*/true));
}

// The texts are looked up when the sheet is built; `type` decides how the scaffold frames the
// view.
Gtk::Widget* ConfigSheet(Store& s, widgets::SheetType type) {
  const auto& l = L::of();
  return widgets::AdaptiveSheetScaffold(*ConfigView(s), l.basicConfig(), {}, type, l.close(), l.back());
}

}  // namespace zelk::app::settings_pages
