// The knowledge base of the account panel: the center lists the articles by category (a card
// per category with its count, a row per article with its age) and an article shows its
// title, category, time and body in the rich content view. Both ask the panel in the UI
// locale's language at every opening and refresh; nothing is cached. Inside a sheet's
// scaffold they show their body only. Link taps open only web, mail and telephone addresses.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/panel/knowledge_client.h"
#include "app/panel/panel_account.h"
#include "app/store/store.h"
#include "app/widgets/richhtml/rich_html_view.h"

namespace zelk::ui {
class ImageFileCache;
}

namespace zelk::app::account {

// The article language for the locale setting: "zh-CN" without one, "zh-TW" for Chinese of
// Taiwan, else the language code.
std::string knowledgeRequestLanguage(const std::optional<std::string>& localeSetting);
// "1 hours ago", "0 minutes ago", "6 days ago", or the local date from 7 days on.
std::string formatKnowledgeAge(int64_t updatedAt, int64_t nowMillis);
// The article link's fate: true when it was handed to `open` (a web, mail or telephone
// address with a scheme); anchors, relative paths and every other scheme do nothing.
bool handleArticleLink(const std::string& url, const std::function<bool(const std::string&)>& open);

struct KnowledgeLinks {
  std::function<int64_t()> nowMillis;
  std::function<bool(const std::string&)> openUrl;  // true when something opened it
  ui::ImageFileCache* images = nullptr;
};

class KnowledgeCenterPage : public Gtk::Box {
 public:
  KnowledgeCenterPage(ui::store::Container& container, PanelAccount& account, KnowledgeLinks links);
  ~KnowledgeCenterPage() override;
  ui::Task<void> refresh();
  bool loading() const { return loading_; }
  const std::optional<std::string>& error() const { return error_; }
  // The row of the article, once shown.
  Gtk::Button* rowOf(int64_t id) const;

 private:
  void Repaint();
  void OpenArticle(const KnowledgeItem& item);

  ui::store::Container& container_;
  PanelAccount& account_;
  KnowledgeLinks links_;
  bool loading_ = true;
  std::optional<std::string> error_;
  std::optional<KnowledgeListResponse> data_;
  std::map<int64_t, Gtk::Button*> rows_;
  Gtk::Box body_{Gtk::Orientation::VERTICAL};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

class KnowledgeDetailPage : public Gtk::Box {
 public:
  KnowledgeDetailPage(ui::store::Container& container, PanelAccount& account, int64_t id, KnowledgeLinks links);
  ~KnowledgeDetailPage() override;
  ui::Task<void> refresh();
  bool loading() const { return loading_; }
  const std::optional<std::string>& error() const { return error_; }
  widgets::RichHtmlView* view() const { return view_; }
  // The links tapped so far that were opened.
  int linksOpened() const { return links_opened_; }

 private:
  void Repaint();

  ui::store::Container& container_;
  PanelAccount& account_;
  int64_t id_;
  KnowledgeLinks links_;
  bool loading_ = true;
  std::optional<std::string> error_;
  std::optional<KnowledgeDetail> data_;
  widgets::RichHtmlView* view_ = nullptr;
  int links_opened_ = 0;
  Gtk::Box body_{Gtk::Orientation::VERTICAL};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

// The center in a sheet titled "Usage documentation" (450 wide at most) with its refresh action;
// its rows open articles in sheets 600 wide at most.
void openKnowledgeCenter(Gtk::Widget& context, ui::store::Container& container, PanelAccount& account,
                         KnowledgeLinks links);

}  // namespace zelk::app::account
