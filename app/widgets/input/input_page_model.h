// The working copy that a list or map input page edits: the items (texts, or key-value
// entries kept in order), the copy the page opened with, and the selection (values or keys).
// Every change replaces the items as a whole; the given collection is never touched.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelk::app::widgets {

// What the page's action row shows.
struct InputPageActions {
  bool deleteButton = false;  // the selection is not empty
  bool resetButton = false;   // nothing selected and the items differ from the opening ones
  bool selectAll = false;     // the selection is not empty (else the Add button)
  bool operator==(const InputPageActions&) const = default;
};

template <class Item>
class InputPageModel {
 public:
  using KeyOf = std::function<std::string(const Item&)>;
  InputPageModel(std::vector<Item> items, KeyOf keyOf, bool readOnly = false)
      : items_(items), origin_(std::move(items)), key_of_(std::move(keyOf)), read_only_(readOnly) {}

  const std::vector<Item>& items() const { return items_; }
  const std::set<std::string>& selection() const { return selection_; }
  bool selectionMode() const { return !read_only_ && !selection_.empty(); }
  bool changed() const { return items_ != origin_; }
  bool readOnly() const { return read_only_; }

  InputPageActions actions() const {
    if (read_only_) return {};
    const bool selecting = !selection_.empty();
    return {selecting, !selecting && changed(), selecting};
  }

  void toggleSelected(const Item& item) {
    if (read_only_) return;
    const std::string key = key_of_(item);
    if (!selection_.erase(key)) selection_.insert(key);
  }
  // All when not all are selected, else none.
  void selectAll() {
    std::set<std::string> all;
    for (const Item& i : items_) all.insert(key_of_(i));
    selection_ =
        std::includes(selection_.begin(), selection_.end(), all.begin(), all.end()) ? std::set<std::string>{} : all;
  }
  void deleteSelected() {
    std::vector<Item> kept;
    for (const Item& i : items_)
      if (!selection_.count(key_of_(i))) kept.push_back(i);
    items_ = std::move(kept);
    selection_.clear();
  }
  // The reorderable list reports the moved item's final index.
  void reorder(size_t from, size_t to) {
    if (read_only_ || from >= items_.size() || to >= items_.size()) return;
    std::vector<Item> copy = items_;
    Item moved = copy[from];
    copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(from));
    copy.insert(copy.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
    items_ = std::move(copy);
  }
  // After the user confirmed: the items the page opened with; the selection stays.
  void reset() { items_ = origin_; }
  void append(std::vector<Item> added) {
    std::vector<Item> copy = items_;
    for (auto& a : added) copy.push_back(std::move(a));
    items_ = std::move(copy);
  }
  // Puts `item` where the item with `editedKey` stands (the first one), so an entry keeps its
  // place when its key changes.
  void replace(const std::string& editedKey, Item item) {
    std::vector<Item> copy = items_;
    for (auto& i : copy)
      if (key_of_(i) == editedKey) {
        i = std::move(item);
        break;
      }
    items_ = std::move(copy);
  }
  // The back action: clears a selection (true: the page stays), else the page closes.
  bool back() {
    if (selection_.empty()) return false;
    selection_.clear();
    return true;
  }

 private:
  std::vector<Item> items_;
  std::vector<Item> origin_;
  KeyOf key_of_;
  bool read_only_;
  std::set<std::string> selection_;
};

using Entry = std::pair<std::string, std::string>;
inline InputPageModel<std::string> ListInputModel(std::vector<std::string> items) {
  return InputPageModel<std::string>(std::move(items), [](const std::string& s) { return s; });
}
inline InputPageModel<Entry> MapInputModel(std::vector<Entry> entries, bool readOnly) {
  return InputPageModel<Entry>(
      std::move(entries), [](const Entry& e) { return e.first; }, readOnly);
}

}  // namespace zelk::app::widgets
