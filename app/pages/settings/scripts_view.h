// The override scripts page: the stored scripts as cards, each applied to the subscription
// profile (its override mode set to the script) or removed from it, opened in the code editor,
// selected by a tap (then deleted or edited from the title bar), and new ones added. Saving
// writes the script's file first, then asks for a missing name and refuses one another script
// has. The selection lives under a key of this page and ends with it. Main loop only.
#pragma once

#include <gtkmm/box.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/task.h"
#include "app/models/common.h"
#include "app/models/profile.h"
#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

// The text a new script starts with.
inline constexpr const char* kDefaultScript = "const main = (config) => {\n  return config;\n}";

class ScriptsView : public Gtk::Box {
 public:
  ScriptsView(ui::store::Container& store, widgets::SheetType type);
  ~ScriptsView() override;

  const std::string& selectionKey() const { return key_; }
  std::optional<int64_t> selected() const;

 private:
  void Rebuild();
  void RebuildActions();
  Gtk::Widget* Card(const Script& script, bool applied);
  void Select(int64_t id);
  void ClearSelection();
  void ToEditor(std::optional<int64_t> id);
  void ApplyToSubscription(int64_t id);
  void RemoveFromSubscription();
  ui::Task<void> DelScript(int64_t id);
  ui::Task<bool> Leave();

  ui::store::Container& store_;
  std::string key_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // A card shown, with what it was built from: a card whose script did not change stays, and
  // with it the keyboard's place and an activation about to click.
  struct Shown {
    std::string label;
    bool applied = false;
    Gtk::Widget* card = nullptr;
  };
  Gtk::Box* actions_ = nullptr;
  Gtk::Box* body_ = nullptr;
  Gtk::Widget* empty_ = nullptr;
  std::map<int64_t, Shown> cards_;
  std::vector<ui::store::Subscription> subscriptions_;
};

// The page framed for its presentation (it brings its own bar, whose actions follow the
// selection).
Gtk::Widget* ScriptsSheet(ui::store::Container& store, widgets::SheetType type);

// The subscription profile as stored, else the record it starts from.
Profile SubscriptionProfile(const std::vector<Profile>& profiles);
// The script the subscription profile applies; none unless its override mode is a script.
std::optional<int64_t> AppliedScriptId(const Profile& subscription);

}  // namespace zelk::app::settings_pages
