// The chain proxy manager: the list of the user's chain proxies with an explanation of the
// path traffic takes, one card per entry (enable or disable it, edit it, delete it after a
// question) and the add/edit form. Every change is written at once; enabling, disabling or
// deleting the active entry applies the current profile again, so the core's configuration
// follows. A card whose entry is as it was at the last rebuild stays the same widget, and with
// it a press held on its buttons. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/stack.h>

#include <functional>
#include <optional>

#include "app/common/async/task.h"
#include "app/pages/landing/landing_proxy_store.h"
#include "app/store/store.h"
#include "app/widgets/input/text_field.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::landing {

struct LandingProxyLinks {
  // Where the list is kept. None: the process's encrypted preferences.
  SecurePreferences* prefs = nullptr;
  // Applies the current profile again after the active entry changed. Unset: the setup
  // action's forced, silent apply.
  std::function<void()> reapply;
};

class LandingProxyView : public Gtk::Box {
 public:
  LandingProxyView(ui::store::Container& container, LandingProxyLinks links = {});

  bool loading() const { return loading_; }
  const LandingProxyStore& store() const { return store_; }
  // The list's card of the entry, after a rebuild.
  Gtk::Widget* cardOf(const std::string& id);

  // The Add action: the form, and the entry it saved at the end of the list.
  void startAdd() { scope_.Spawn(handleAdd()); }
  ui::Task<void> handleAdd();
  ui::Task<void> handleEdit(LandingProxyEntry entry);
  ui::Task<void> handleActivate(LandingProxyEntry entry);
  ui::Task<void> handleDelete(LandingProxyEntry entry);

 private:
  ui::Task<void> Load();
  void Rebuild();
  Gtk::Widget* Card(const LandingProxyEntry& entry);
  ui::Task<void> Save();
  void Reapply();
  SecurePreferences& Prefs() { return links_.prefs ? *links_.prefs : securePreferences(); }

  ui::store::Container& container_;
  LandingProxyLinks links_;
  LandingProxyStore store_;
  bool loading_ = true;
  Gtk::Stack body_;
  Gtk::Box list_{Gtk::Orientation::VERTICAL, 10};
  struct ShownCard {
    LandingProxyEntry entry;
    bool active = false;
    Gtk::Widget* card = nullptr;
    bool Same(const ShownCard& other) const { return entry == other.entry && active == other.active; }
  };
  std::vector<ShownCard> cards_;
  Gtk::Widget* info_ = nullptr;  // the explanation above the cards, while there are cards
  ui::TaskScope scope_;  // last: running handlers end with the view
};

// The add/edit form; Save closes its sheet with the new entry when every field is valid.
class LandingProxyForm : public Gtk::Box {
 public:
  explicit LandingProxyForm(std::optional<LandingProxyEntry> editing);
  bool editing() const { return editing_.has_value(); }
  // The entry the fields describe, or none while one of them is invalid (their errors show).
  std::optional<LandingProxyEntry> handleSave();
  widgets::TextField& field(int index) { return *fields_[static_cast<size_t>(index)]; }
  enum Field { kName, kServer, kPort, kUsername, kPassword };
  Gtk::DropDown& protocol() { return protocol_; }

 private:
  std::optional<LandingProxyEntry> editing_;
  std::vector<widgets::TextField*> fields_;
  Gtk::DropDown protocol_;
};

// A port text as the form takes it: trimmed, an integer of 1..65535.
std::optional<int> ParseLandingPort(const std::string& text);

// The manager framed for a sheet of that kind, with its Add action.
Gtk::Widget* LandingProxySheet(ui::store::Container& container, widgets::SheetType type, LandingProxyLinks links = {});

}  // namespace zelk::app::landing
