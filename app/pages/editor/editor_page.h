// The code editor page: one named document in a highlighting editor (line numbers, find with
// case and regular-expression options, undo and redo, a selection menu), its name in an
// editable title, and import of the whole text from a file or an address. It stores nothing:
// the opener gives the name and text, is told on save, and decides whether the page may close
// whenever the user leaves it. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/overlay.h>
#include <gtksourceview/gtksource.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/task.h"
#include "app/common/error/error.h"
#include "app/widgets/popup/popup_menu.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::editor {

class FindPanel;
class SelectionMenu;

enum class EditorLanguage { yaml, javascript, json };

struct EditorPageOptions {
  std::string title;
  std::string content;
  std::vector<EditorLanguage> languages;
  // Given the page, the title text and the editor text; not awaited.
  std::function<void(Gtk::Widget& page, std::string title, std::string text)> onSave;
  // Asked on every attempt to leave; true lets the page close.
  std::function<ui::Task<bool>(Gtk::Widget& page, std::string title, std::string text)> onPop;
};

// What the imports take from the application; installed once (tests install their own).
struct EditorLinks {
  // The body of a GET of the address as text; the HTTP client's failure passes on.
  std::function<ui::Task<ui::Result<std::string>>(std::string url)> fetchText;
  // The path of the file the user picked in the file dialog (starting in Downloads); none when
  // cancelled.
  std::function<ui::Task<std::optional<std::string>>()> pickFile;
};
void SetEditorLinks(EditorLinks links);

class EditorPage : public Gtk::Box {
 public:
  static constexpr int kTitleMaxLength = 20;

  EditorPage(EditorPageOptions options, widgets::SheetType type, bool mobile);
  ~EditorPage() override;

  // New parameters from the opener: a new text replaces the editor's as one step whose undo
  // history is then dropped; a new title replaces the title field's.
  void update(const std::string& title, const std::string& content);

  std::string text() const;
  std::string title() const;
  bool canSave() const;
  bool canUndo() const;
  bool canRedo() const;
  void undo();
  void redo();
  void startFind();
  // The editor text becomes `text`, as one undoable step.
  void replaceText(const std::string& text);
  ui::Task<void> importFromUrl();
  ui::Task<void> importFromFile();

  GtkSourceView* view() const { return view_; }
  FindPanel& findPanel() const { return *find_; }
  Gtk::Entry& titleField() const { return *title_; }
  Gtk::Button& saveButton() const { return *save_; }
  Gtk::Button& moreButton() const { return *more_; }
  bool selectionMenuShown() const;

 private:
  Gtk::Widget* AppBar(widgets::SheetType type);
  std::vector<widgets::PopupMenuItem> MenuItems();
  void UpdateSave();

  EditorPageOptions options_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GtkSourceView* view_ = nullptr;
  GtkSourceBuffer* buffer_ = nullptr;
  GtkSourceSearchContext* search_ = nullptr;
  Gtk::Overlay* overlay_ = nullptr;
  FindPanel* find_ = nullptr;
  std::unique_ptr<SelectionMenu> menu_;
  Gtk::Entry* title_ = nullptr;
  Gtk::Button* save_ = nullptr;
  Gtk::Button* more_ = nullptr;
  gulong changed_ = 0;
};

// The page in a side sheet 600 wide over the blurred page (a pushed page in the mobile view),
// opened from `context`.
ui::Future<std::optional<std::any>> OpenEditorPage(const Gtk::Widget& context, EditorPageOptions options);

}  // namespace zelk::app::editor
