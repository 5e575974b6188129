/*
 * Builds a search entry and an empty chip row below it, and returns plain pointers to both, which
 * the page owns as its children.
 */
#include "app/pages/settings/search_chips.h"

#include "app/l10n/l10n.h"
#include "app/widgets/context/context.h"

namespace zelk::app::settings_pages {

SearchAndChips AppendSearchAndChips(Gtk::Box& page, std::function<void(std::string)> onSearch, int marginTop) {
  auto* search = Gtk::make_managed<Gtk::SearchEntry>();
  search->set_margin_start(16);
  search->set_margin_end(16);
  search->set_margin_top(marginTop);
  widgets::SetAccessibleName(*search, AppLocalizations::of().search());
  // Capturing the raw pointer works because the handler belongs to the entry itself. GTK sends
  // this signal after a short typing pause.
  search->signal_search_changed().connect([search, onSearch = std::move(onSearch)] { onSearch(search->get_text()); });
  page.append(*search);
  auto* chips = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  chips->set_margin_start(16);
  chips->set_visible(false);
  page.append(*chips);
  return {search, chips};
}

}  // namespace zelk::app::settings_pages
