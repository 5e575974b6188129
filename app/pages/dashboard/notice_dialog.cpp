/*
 * Shows a notice as a title over a scrollable column of labels. The content goes through
 * noticeHtml, which brings it to HTML, and htmlToNoticeBlocks, which cuts it into blocks; each
 * markup block becomes one label. All of this happens once, in the constructor, while the size is
 * left to fitWindow, which needs the scroller made there. A clicked link goes to OpenLink, and the
 * close button settles the dialog's future without a value.
 */
#include "app/pages/dashboard/notice_dialog.h"

#include <gio/gio.h>
#include <gtkmm/image.h>
#include <gtkmm/separator.h>

#include <algorithm>

#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::dashboard {
namespace {

using widgets::CssColor;

constexpr int kMaxWidth = 800;
// Taken off the height allowed for the whole dialog, so that the scroller gets only what is left
// below the title.
constexpr int kHeaderHeight = 64;

void InstallNoticeDialogCss() {
  pages::InstallPageCss("notice-dialog", [] {
    const auto& s = widgets::Scheme();
    return ".zk-notice { border-radius: 12px; background: " + CssColor(s.surface) +
           "; }\n"
           ".zk-notice .zk-notice-title { font-size: 22px; font-weight: bold; color: " +
           CssColor(s.onSurface) +
           "; }\n"
           ".zk-notice image.zk-notice-icon { color: " +
           CssColor(s.primary) +
           "; }\n"
           ".zk-notice label.zk-notice-text { font-size: 14px; color: " +
           CssColor(s.onSurface) +
           "; }\n"
           ".zk-notice button.zk-notice-close { border-radius: 9999px; min-width: 40px; min-height: 40px; padding: 0; "
           "background: " +
           CssColor(s.surface) + "; border: 1px solid " + CssColor(s.outlineVariant) +
           "; box-shadow: none; }\n"
           ".zk-notice button.zk-notice-close image { color: " +
           CssColor(s.onSurface.withAlpha(0.7)) + "; }\n";
  });
}

// Opens the link outside the application; what cannot be opened is ignored.
bool OpenLink(const Glib::ustring& uri) {
  // The launch result and its error are dropped on purpose; a link without a URI scheme is not
  // even tried.
  if (isOpenableNoticeLink(uri)) (void)g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
  // True tells GTK that the click is handled. With false its own handler would run next and try
  // the links refused above as well.
  return true;
}

}  // namespace

// `close` is called by the round button only; the body never removes itself from the host.
NoticeDialogBody::NoticeDialogBody(const std::string& title, const std::string& content, std::function<void()> close) {
  InstallNoticeDialogCss();
  const auto& s = widgets::Scheme();
  add_css_class("zk-notice");
  // Clips the content to the rounded corners set in the style sheet.
  set_overflow(Gtk::Overflow::HIDDEN);
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  header->set_margin_start(24);
  header->set_margin_end(24);
  header->set_margin_top(20);
  header->set_margin_bottom(16);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("preferences-system-notifications-symbolic");
  icon->set_pixel_size(24);
  icon->add_css_class("zk-notice-icon");
  header->append(*icon);
  auto* heading = Gtk::make_managed<Gtk::Label>(title);
  heading->add_css_class("zk-notice-title");
  heading->set_hexpand(true);
  heading->set_xalign(0);
  heading->set_wrap(true);
  header->append(*heading);
  frame_.append(*header);
  frame_.append(*Gtk::make_managed<Gtk::Separator>());

  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  body->set_margin_start(24);
  body->set_margin_end(24);
  body->set_margin_top(16);
  body->set_margin_bottom(60);  // the close button never covers the last line
  // The block markup carries its colours as attributes, so they are taken from the scheme here and
  // written into the text, unlike the colours of the style sheet.
  const NoticePalette palette{colour::Hex(s.onSurface), colour::Hex(s.onSurfaceVariant), colour::Hex(s.primary),
                              colour::Hex(s.outline)};
  blocks_ = htmlToNoticeBlocks(noticeHtml(content), palette);
  for (const auto& block : blocks_) {
    // Images need the image file cache, which the dashboard does not have yet: their blocks
    // are left out rather than shown broken.
    if (block.kind != NoticeBlock::Kind::markup) continue;
    auto* label = Gtk::make_managed<Gtk::Label>();
    // set_markup needs text that Pango can parse; the block writer has tried each markup block
    // before handing it out.
    label->set_markup(block.markup);
    label->add_css_class("zk-notice-text");
    label->set_wrap(true);
    // Breaks inside a word where needed. The scroller never scrolls sideways, so a long address
    // without spaces would otherwise force the dialog wider.
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label->set_xalign(0);
    // Connected ahead of the default handler (`false` means not after), so that OpenLink decides
    // first.
    label->signal_activate_link().connect(&OpenLink, false);
    body->append(*label);
    // Plain pointers to managed labels: the widget tree owns them, and they are valid as long as
    // the body keeps its children.
    labels_.push_back(label);
  }
  scroller_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller_->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller_->set_propagate_natural_height(true);
  scroller_->set_child(*body);
  frame_.append(*scroller_);
  set_child(frame_);

  close_.add_css_class("zk-notice-close");
  close_.set_icon_name("window-close-symbolic");
  close_.set_tooltip_text(AppLocalizations::of().close());
  widgets::SetAccessibleName(close_, AppLocalizations::of().close());
  close_.set_halign(Gtk::Align::END);
  close_.set_valign(Gtk::Align::END);
  close_.set_margin_end(16);
  close_.set_margin_bottom(16);
  close_.signal_clicked().connect(std::move(close));
  add_overlay(close_);
}

// Takes 80 % of the window within limits. A window of 1200 by 600 gives a width of 800 (960 is
// cut) and a scroller of at most 480 - 64 = 416; one 100 high would leave 16, so the floor of 80
// applies.
void NoticeDialogBody::fitWindow(int width, int height) {
  const int w = std::min(static_cast<int>(width * 0.8), kMaxWidth);
  set_size_request(std::max(w, 0), -1);
  scroller_->set_max_content_height(std::max(static_cast<int>(height * 0.8) - kHeaderHeight, 80));
}

ui::Future<std::optional<int>> showNoticeDialog(Gtk::Widget& context, const std::string& title,
                                                const std::string& content) {
  widgets::ModalHost* host = widgets::ModalHost::Of(context);
  // No host gives the same result as a closed dialog, so callers cannot tell the two apart.
  if (!host) return ui::MakeReadyFuture<std::optional<int>>(std::nullopt);
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::dialog;
  o.barrierLabel = AppLocalizations::of().close();
  return widgets::ShowModal<int>(*host, o, [&](std::function<void(std::optional<int>)> close) -> Gtk::Widget* {
    // The int of the future is never filled in: closing always passes none, and completion itself
    // is the message. `title` and `content` are captured by reference, so the builder must run
    // before this function returns.
    auto* body = Gtk::make_managed<NoticeDialogBody>(title, content, [close] { close(std::nullopt); });
    body->fitWindow(host->get_width(), host->get_height());
    return body;
  });
}

}  // namespace zelk::app::dashboard
