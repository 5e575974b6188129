// Rich panel content shown as widgets: the content resolved to HTML and read into blocks off
// the main loop, then one label per run of text (links reported to the handler, never
// followed here), lists, quotes, tables, rules and images fetched through the image file
// cache with their own headers (a spinner while loading, the alt text and Retry on failure).
// Nothing in the content runs. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <functional>
#include <memory>
#include <string>

#include "app/common/async/async.h"
#include "app/common/async/stream.h"
#include "app/common/richhtml/rich_html_document.h"

namespace zelk::ui {
class ImageFileCache;
}

namespace zelk::app::widgets {

// An image of rich content: `src` as written, loaded through the cache (none: shows the
// failure box). Retry starts a fresh request.
class RichHtmlNetworkImage : public Gtk::Box {
 public:
  RichHtmlNetworkImage(ui::ImageFileCache* cache, std::string src, std::string alt);
  ~RichHtmlNetworkImage() override;
  enum class State { empty, loading, shown, failed };
  State state() const { return state_; }
  int retries() const { return retry_; }
  Gtk::Button* retryButton() const { return retry_button_; }

 private:
  void Load();
  void Show(State state, const std::string& file);

  ui::ImageFileCache* cache_;
  std::string url_, alt_;
  int retry_ = 0;
  State state_ = State::empty;
  Gtk::Button* retry_button_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::Subscription lookup_;
};

class RichHtmlView : public Gtk::Box {
 public:
  using LinkHandler = std::function<void(const std::string& url)>;
  // How the content becomes HTML (run off the main loop); none: resolveRichHtmlData.
  using ToHtml = std::function<std::string(const std::string&)>;
  RichHtmlView(std::string content, LinkHandler onLink, ui::ImageFileCache* images = nullptr, ToHtml toHtml = {});
  ~RichHtmlView() override;

  // True once the content is laid out.
  bool ready() const { return ready_; }
  bool truncated() const { return truncated_; }
  // What the view shows, as read.
  const richhtml::RichDocument& document() const { return document_; }

 private:
  // `parent`: the box the blocks stand in, none at the top.
  void Lay(const std::vector<richhtml::RichBlock>& blocks, Gtk::Box& into, const richhtml::RichBlock* parent = nullptr);
  Gtk::Widget* Make(const richhtml::RichBlock& block, const richhtml::RichBlock* parent);

  LinkHandler on_link_;
  ui::ImageFileCache* images_;
  richhtml::RichDocument document_;
  bool ready_ = false, truncated_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zelk::app::widgets
