#include "app/pages/settings/resources_view.h"

#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popover.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include "app/actions/profiles/geo_resource_action.h"
#include "app/common/async/async.h"
#include "app/common/file/safe_file.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/helpers/helpers.h"
#include "app/l10n/l10n.h"
#include "app/pages/settings/config_items.h"
#include "app/paths/app_path.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/state/global_state.h"
#include "app/widgets/chip/chips.h"
#include "app/widgets/list/sections.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;

Gtk::Widget* IntervalItem(Store& s) {
  const auto& l = L::of();
  auto* row = FollowingRow(
      s, patchVortaConfigProvider, l.geoAutoUpdateInterval(),
      [](Store& st) { return L::of().hoursCount(st.read(patchVortaConfigProvider).geoUpdateInterval); },
      "alarm-symbolic");
  row->signal_clicked().connect([row, &s] {
    const auto& t = L::of();
    widgets::InputDialogRequest r;
    r.title = t.geoAutoUpdateInterval();
    r.value = std::to_string(s.read(patchVortaConfigProvider).geoUpdateInterval);
    r.suffixText = t.hours();
    r.validator = ValidateGeoInterval;
    AskText(*row, std::move(r), [&s](std::string text) {
      if (auto n = ParseInteger(text); n && *n > 0)
        WriteState(s, patchVortaConfigProvider, [n](PatchVortaConfig& p) { p.geoUpdateInterval = *n; });
    });
  });
  return row;
}

// One database: its name, its file's size and age, and its menu or the spinner.
class GeoResourceRow : public Gtk::Box {
 public:
  GeoResourceRow(Store& store, GeoResource resource)
      : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8), store_(store), resource_(resource) {
    set_margin_start(16);
    set_margin_end(8);
    set_margin_top(6);
    set_margin_bottom(6);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    column->set_hexpand(true);
    auto* title = Gtk::make_managed<Gtk::Label>(std::string(Name(resource)));
    title->set_xalign(0);
    title->add_css_class("body-large");
    column->append(*title);
    chips_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    column->append(*chips_);
    append(*column);
    trailing_ = Gtk::make_managed<Gtk::Stack>();
    trailing_->set_transition_type(Gtk::StackTransitionType::CROSSFADE);
    trailing_->set_size_request(48, 48);
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_spinning(true);
    trailing_->add(*spinner, "updating");
    trailing_->add(*Menu(), "menu");
    append(*trailing_);
    updating_ = Updating();
    subscriptions_.push_back(store.listen(updatingKeysProvider, [this](auto*, const auto&) {
      const bool now = Updating();
      if (updating_ && !now) ReadFile();  // a download ended
      updating_ = now;
      ShowTrailing();
    }));
    subscriptions_.push_back(store.listen(patchVortaConfigProvider, [this](auto*, const auto&) { ShowTrailing(); }));
    ReadFile();
    ShowTrailing();
  }
  ~GeoResourceRow() override { *alive_ = false; }

 private:
  bool Updating() const { return store_.read(updatingKeysProvider).contains(UpdatingKey(resource_)); }
  std::string Url() const { return store_.read(patchVortaConfigProvider).geoXUrl[resource_]; }

  Gtk::Widget* Menu() {
    const auto& l = L::of();
    auto* items = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto* popover = Gtk::make_managed<Gtk::Popover>();
    auto entry = [&](const std::string& label, const char* icon, std::function<void()> run) {
      auto* button = Gtk::make_managed<Gtk::Button>();
      button->add_css_class("flat");
      auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
      auto* image = Gtk::make_managed<Gtk::Image>();
      image->set_from_icon_name(icon);
      line->append(*image);
      line->append(*Gtk::make_managed<Gtk::Label>(label));
      button->set_child(*line);
      button->signal_clicked().connect([popover, run = std::move(run)] {
        popover->popdown();
        run();
      });
      items->append(*button);
    };
    entry(l.edit(), "document-edit-symbolic", [this] { EditUrl(); });
    entry(l.sync(), "view-refresh-symbolic", [this] { Sync(); });
    popover->set_child(*items);
    auto* menu = Gtk::make_managed<Gtk::MenuButton>();
    menu->set_icon_name("view-more-symbolic");
    menu->set_tooltip_text(l.more());
    menu->set_popover(*popover);
    menu->set_valign(Gtk::Align::CENTER);
    menu->set_halign(Gtk::Align::CENTER);
    menu->add_css_class("flat");
    return menu;
  }

  void ShowTrailing() {
    trailing_->set_visible(!Url().empty());
    trailing_->set_visible_child(updating_ ? "updating" : "menu");
  }

  void ReadFile() {
    while (Gtk::Widget* chip = chips_->get_first_child()) chips_->remove(*chip);
    auto home = appPath().homeDirPath();
    if (!home) return;
    auto info = ui::getFileInfo(*home + "/" + GeoResourceFileName(resource_));
    chips_->set_visible(info && *info);
    if (!info || !*info) return;
    chips_->append(*Gtk::make_managed<widgets::MetaChip>(TrafficOf(static_cast<double>((*info)->size)).show()));
    chips_->append(*Gtk::make_managed<widgets::MetaChip>(
        (*info)->modified ? ui::getLastUpdateTimeDesc(*(*info)->modified) : L::of().unknown()));
  }

  void EditUrl() {
    widgets::ModalHost* host = widgets::ModalHost::Of(*this);
    if (!host) return;
    const std::string name(Name(resource_));
    widgets::InputDialogRequest r;
    r.title = name;
    r.value = Url();
    r.resetValue = GeoXUrl::Defaults()[Index(resource_)];
    r.maxLength = 2048;
    r.validator = ValidateGeoUrl;
    const auto& l = L::of();
    r.texts = {l.cancel(), l.reset(), l.submit()};
    ui::Spawn([](GeoResourceRow* self, std::weak_ptr<bool> alive, widgets::ModalHost* h,
                 widgets::InputDialogRequest req, std::string title) -> ui::Task<void> {
      std::optional<std::string> url = co_await widgets::ShowInputDialog(*h, std::move(req));
      if (alive.expired() || !url || *url == self->Url()) co_return;
      auto changed = self->store_.notifier(geoResourceActionProvider).updateGeoResourceUrl(self->resource_, *url);
      if (!changed) (void)co_await globalState().showMessage(changed.error().Message(), title, /*cancelable=*/false);
    }(this, alive_, host, std::move(r), name));
  }

  void Sync() {
    ui::Spawn([](Store& s, GeoResource resource) -> ui::Task<void> {
      auto done = co_await s.notifier(geoResourceActionProvider).updateGeoResource(resource);
      if (done) co_return;
      ui::commonPrint().log("updateGeoResource error: " + done.error().Message(), ui::PrintLevel::error);
      (void)co_await globalState().showMessage(done.error().Message(), L::of().tip(), /*cancelable=*/false);
    }(store_, resource_));
  }

  Store& store_;
  const GeoResource resource_;
  Gtk::Box* chips_ = nullptr;
  Gtk::Stack* trailing_ = nullptr;
  bool updating_ = false;
  std::vector<ui::store::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

const char* GeoResourceFileName(GeoResource resource) {
  switch (resource) {
    case GeoResource::MMDB:
      return "GEOIP.primedb";
    case GeoResource::ASN:
      return "ASN.mmdb";
    case GeoResource::GEOIP:
      return "GEOIP.dat";
    default:
      return "GEOSITE.dat";
  }
}

std::optional<std::string> ValidateGeoInterval(const std::string& text) {
  const auto& l = L::of();
  if (text.empty()) return l.emptyTip(l.geoAutoUpdateInterval());
  const std::optional<int64_t> n = ParseInteger(text);
  if (!n) return l.numberTip(l.geoAutoUpdateInterval());
  if (*n <= 0) return l.geoAutoUpdateIntervalTip();
  return std::nullopt;
}

std::optional<std::string> ValidateGeoUrl(const std::string& text) {
  const auto& l = L::of();
  if (text.empty()) return ui::Trim(l.emptyTip(""));
  if (!ui::isUrl(text)) return ui::Trim(l.urlTip(""));
  return std::nullopt;
}

ResourcesView::ResourcesView(ui::store::Container& store) : Gtk::Box(Gtk::Orientation::VERTICAL, 0) {
  const auto& l = L::of();
  set_hexpand(true);
  set_vexpand(true);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  column->set_margin_start(16);
  column->set_margin_end(16);
  std::vector<Gtk::Widget*> options{
      Toggle(
          patchVortaConfigProvider, Msg(&L::geoAutoUpdate), {}, "view-refresh-symbolic",
          [](const PatchVortaConfig& p) { return p.geoAutoUpdate; },
          [](PatchVortaConfig& p, bool on) { p.geoAutoUpdate = on; })
          .build(store),
      IntervalItem(store),
  };
  column->append(*widgets::generateSection(options, l.geoOptions(), /*isFirst=*/true));
  std::vector<Gtk::Widget*> rows;
  for (GeoResource r : Values<GeoResource>()) rows.push_back(Gtk::make_managed<GeoResourceRow>(store, r));
  column->append(*widgets::generateSection(rows, l.geoResources()));
  append(*ScrolledList(*column));
}

Gtk::Widget* ResourcesSheet(ui::store::Container& store, widgets::SheetType type) {
  const auto& l = L::of();
  return widgets::AdaptiveSheetScaffold(*Gtk::make_managed<ResourcesView>(store), l.resources(), {}, type, l.close(),
                                        l.back());
}

}  // namespace zelk::app::settings_pages
