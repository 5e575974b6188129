/*
 * Turns rich content into a tree of GTK widgets. The view's constructor installs the shared style
 * rules and starts a task that parses the content on a worker; back from it, Lay and Make call
 * each other to build a widget per block, nested as the blocks are. Each block's tag and classes
 * become CSS classes, while margins and centring are set on the widget itself. Images load on
 * their own and redraw themselves as their state changes. View and image each share an alive flag
 * with their pending work, which checks it before touching the widget.
 */
#include "app/widgets/richhtml/rich_html_view.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/picture.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stylecontext.h>

#include <map>

#include "app/common/richhtml/rich_html_data.h"
#include "app/image_cache/file_cache.h"
#include "app/widgets/context/context.h"
#include "app/widgets/richhtml/rich_html_styles.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

using richhtml::RichBlock;
using richhtml::RichBlockKind;
using richhtml::RichDocument;
using richhtml::RichMarkupColors;

// Writes "#rrggbbaa" for Pango markup. Clamping keeps each part within two hex digits: 0.55 times
// 255 is 140.25, rounded to 140 and written 8c, while 1.2 is held at ff.
std::string MarkupColor(const Color& c) {
  auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  char out[16];
  std::snprintf(out, sizeof out, "#%02x%02x%02x%02x", byte(c.r), byte(c.g), byte(c.b), byte(c.a));
  return out;
}

// The sheet's rules under the view's class, made again for each new theme.
void InstallRichCss() {
  // One provider serves all views. Being static, it needs no capture in build, so the copy of
  // build kept by the theme hook still works after this function has returned.
  static Glib::RefPtr<Gtk::CssProvider> provider;
  static bool hooked = false;
  auto build = [] {
    const auto& s = Scheme();
    std::string css = richHtmlCss(buildRichHtmlStyles(s, Texts()));
    css += ".zk-rich label { color: " + CssColor(s.onSurface) + "; }\n";
    css += ".zk-rich label link { color: " + CssColor(s.primary) + "; }\n";
    css += ".zk-rich .rh-pre label { font-family: monospace; }\n";
    css += ".zk-rich .rh-img-loading { min-height: 140px; }\n";
    css += ".zk-rich .rh-img-failed { padding: 12px; border-radius: 8px; background-color: " +
           CssColor(s.errorContainer.withAlpha(0.35)) + "; border: 1px solid " +
           CssColor(s.outlineVariant.withAlpha(0.5)) + "; }\n";
    css += ".zk-rich .rh-img-failed image { color: " + CssColor(s.error) + "; }\n";
    css += ".zk-rich .rh-img-failed label { font-size: 12px; color: " + CssColor(s.onErrorContainer) + "; }\n";
    css += ".zk-rich picture.rh-img { border-radius: 8px; }\n";
    // Loading replaces what the provider held before, so rules of the old theme do not pile up.
    provider->load_from_data(css);
  };
  // Made once; each published theme makes it again.
  if (!provider) {
    provider = Gtk::CssProvider::create();
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    build();
  }
  // Without this flag each new view would add one more hook, and every theme change would rebuild
  // the sheet that many times.
  if (!hooked) {
    hooked = true;
    OnThemePublished(build);
  }
}

// Margins are the widgets' own: the element's, then its classes' over them.
void ApplyMargins(Gtk::Widget& w, const RichBlock& block) {
  // Built once from the theme in force at first use and never freed. That holds only because the
  // margins and centring in the sheet are constants; a margin taken from the scheme or text theme
  // would go stale here after a theme change.
  static const auto* styles = new std::map<std::string, RichStyle>(buildRichHtmlStyles(Scheme(), Texts()));
  std::optional<RichEdges> margin;
  bool center = false;
  if (auto it = styles->find(block.tag); it != styles->end()) {
    margin = it->second.margin;
    center = it->second.center;
  }
  // A class margin replaces all four edges rather than merging with them, and the last class that
  // has one wins. A "div" with class "faq-question" goes from 0 all round to 8 at the bottom.
  // Centring only adds up: no class can turn it off.
  for (const std::string& c : block.classes) {
    if (auto it = styles->find("." + c); it != styles->end()) {
      if (it->second.margin) margin = it->second.margin;
      center = center || it->second.center;
    }
  }
  // With no margin in the sheet the widget keeps what it has. Fractions are cut off by the cast to
  // int.
  if (margin) {
    w.set_margin_top(static_cast<int>(margin->top));
    w.set_margin_bottom(static_cast<int>(margin->bottom));
    w.set_margin_start(static_cast<int>(margin->left));
    w.set_margin_end(static_cast<int>(margin->right));
  }
  if (center) {
    // Justify lines up wrapped lines with each other and xalign places the text within the label,
    // so both are set. This overrides the xalign of 0 from Make, which therefore has to come
    // before ApplyMargins.
    if (auto* label = dynamic_cast<Gtk::Label*>(&w)) {
      label->set_justify(Gtk::Justification::CENTER);
      label->set_xalign(0.5);
    }
  }
}

// A "p" block with class "info-box" gets "rh-p" and "rh-c-info-box", the names that richHtmlCss
// writes its rules for.
void ClassesFor(Gtk::Widget& w, const RichBlock& block) {
  w.add_css_class("rh-" + block.tag);
  for (const std::string& c : block.classes) w.add_css_class("rh-c-" + c);
}

bool IsWebUrl(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

// The cache is held as a plain pointer and used again on each Retry, so it has to outlive the
// image.
RichHtmlNetworkImage::RichHtmlNetworkImage(ui::ImageFileCache* cache, std::string src, std::string alt)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      cache_(cache),
      url_(richhtml::normalizeRichHtmlImageUrl(src)),
      alt_(std::move(alt)) {
  set_hexpand(true);
  // The state stays empty in this case: no request is made and there is no Retry button.
  if (url_.empty()) {
    set_visible(false);  // no picture, no room
    return;
  }
  Load();
}

// Callbacks still under way hold their own share of the flag, so they can read it after the image
// is gone.
RichHtmlNetworkImage::~RichHtmlNetworkImage() { *alive_ = false; }

// Starts one request for the current address, for the first load and for each Retry alike. The
// loading state is shown before the request is made, because the failure callback acts only while
// the state is loading.
void RichHtmlNetworkImage::Load() {
  lookup_.Cancel();
  Show(State::loading, "");
  // Only web addresses are fetched: no local files, no other schemes.
  if (!cache_ || !IsWebUrl(url_)) {
    Show(State::failed, "");
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& [k, v] : richhtml::httpHeadersForRichHtmlImage(url_)) headers.emplace_back(k, v);
  auto alive = alive_;
  // Ties the callbacks to this request. Retry raises retry_ from 0 to 1, so a late answer that
  // still carries 0 no longer matches and is dropped.
  const int attempt = retry_;
  lookup_ = cache_->getFileStreamV2(url_, {}, std::move(headers))
                .Listen(
                    [this, alive, attempt](const ui::CachedImageFile& f) {
                      if (*alive && attempt == retry_) Show(State::shown, f.path);
                    },
                    {},
                    [this, alive, attempt] {
                      // A failure that arrives after a picture is shown leaves the picture in
                      // place.
                      if (*alive && attempt == retry_ && state_ == State::loading) Show(State::failed, "");
                    });
}

// Drops what is shown and builds the given state from nothing. The file path matters only for the
// shown state.
void RichHtmlNetworkImage::Show(State state, const std::string& file) {
  state_ = state;
  // Cleared before the children go: the button is managed and owned by the failure box, so the
  // pointer would dangle once that box is removed.
  retry_button_ = nullptr;
  while (Gtk::Widget* c = get_first_child()) remove(*c);
  set_margin_top(8);
  set_margin_bottom(8);
  if (state == State::loading) {
    auto* box = Gtk::make_managed<Gtk::Box>();
    box->add_css_class("rh-img-loading");
    box->set_hexpand(true);
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_halign(Gtk::Align::CENTER);
    spinner->set_valign(Gtk::Align::CENTER);
    spinner->set_hexpand(true);
    spinner->start();
    box->append(*spinner);
    append(*box);
    return;
  }
  if (state == State::shown) {
    auto texture = Gdk::Texture::create_from_filename(file);  // a picture that does not decode fails below
    if (!texture) {
      Show(State::failed, "");
      return;
    }
    auto* picture = Gtk::make_managed<Gtk::Picture>(texture);
    // Shrinking lets a picture wider than the page scale down, and CONTAIN keeps its proportions
    // while it does.
    picture->set_can_shrink(true);
    picture->set_content_fit(Gtk::ContentFit::CONTAIN);
    picture->add_css_class("rh-img");
    picture->set_halign(Gtk::Align::CENTER);
    // Clips the picture to the rounded corners that the "rh-img" rule sets; the radius alone would
    // not cut the image.
    picture->set_overflow(Gtk::Overflow::HIDDEN);
    append(*picture);
    return;
  }
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  box->add_css_class("rh-img-failed");
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("image-missing-symbolic");
  icon->set_pixel_size(24);
  box->append(*icon);
  if (!alt_.empty()) {
    auto* alt = Gtk::make_managed<Gtk::Label>(alt_);
    alt->set_margin_top(6);
    alt->set_wrap(true);
    alt->set_justify(Gtk::Justification::CENTER);
    box->append(*alt);
  }
  retry_button_ = Gtk::make_managed<Gtk::Button>();
  auto* face = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  auto* refresh = Gtk::make_managed<Gtk::Image>();
  refresh->set_from_icon_name("view-refresh-symbolic");
  refresh->set_pixel_size(16);
  face->append(*refresh);
  face->append(*Gtk::make_managed<Gtk::Label>("Retry"));
  retry_button_->set_child(*face);
  retry_button_->add_css_class("flat");
  retry_button_->set_halign(Gtk::Align::CENTER);
  retry_button_->set_margin_top(8);
  SetAccessibleName(*retry_button_, "Retry");
  // The count goes up before Load, which copies it as the number of the new attempt.
  retry_button_->signal_clicked().connect([this] {
    ++retry_;
    Load();
  });
  box->append(*retry_button_);
  append(*box);
}

RichHtmlView::RichHtmlView(std::string content, LinkHandler onLink, ui::ImageFileCache* images, ToHtml toHtml)
    : Gtk::Box(Gtk::Orientation::VERTICAL), on_link_(std::move(onLink)), images_(images) {
  InstallRichCss();
  add_css_class("zk-rich");
  add_css_class("rh-body");
  set_hexpand(true);
  const auto& s = Scheme();
  // The theme is read here, before the work leaves the main loop, and handed over as plain text.
  // These colours are taken once, so unlike the style sheet they are not renewed when a theme is
  // published.
  RichMarkupColors colors{.accent = MarkupColor(s.primary),
                          .codeBackground = MarkupColor(s.surfaceContainerHighest.withAlpha(0.55))};
  // Reading a large body takes a while: off the main loop, so the page stays responsive.
  auto alive = alive_;
  if (!toHtml) toHtml = richhtml::resolveRichHtmlData;
  // The lambda captures nothing and takes everything as parameters. A coroutine keeps its
  // parameters in its own frame, but captures live in the lambda object, which is gone by the time
  // the task resumes.
  ui::Spawn([](RichHtmlView* self, std::shared_ptr<bool> alive, std::string text, RichMarkupColors colors,
               ToHtml toHtml) -> ui::Task<void> {
    // The worker owns its text, colours and converter and touches no widget or member of the view.
    RichDocument doc = co_await ui::OnWorker(
        [text = std::move(text), colors, toHtml] { return richhtml::parseRichHtml(toHtml(text), colors); });
    // The view may have been destroyed during the wait, so this check must come before any use of
    // self.
    if (!*alive) co_return;
    self->document_ = std::move(doc);
    self->truncated_ = self->document_.truncated;
    self->Lay(self->document_.blocks, *self);
    if (self->truncated_) {
      auto* more = Gtk::make_managed<Gtk::Label>("…");
      more->set_xalign(0);
      self->append(*more);
    }
    // Set last, so ready() is true only when every block and the closing ellipsis are in place.
    self->ready_ = true;
  }(this, alive, std::move(content), std::move(colors), std::move(toHtml)));
}

RichHtmlView::~RichHtmlView() { *alive_ = false; }

// Blocks for which Make returns null are left out, and the others keep their order.
void RichHtmlView::Lay(const std::vector<richhtml::RichBlock>& blocks, Gtk::Box& into,
                       const richhtml::RichBlock* parent) {
  for (const RichBlock& b : blocks) {
    if (Gtk::Widget* w = Make(b, parent)) into.append(*w);
  }
}

// Returns a managed widget that the caller must put into a container, or null for a block that
// shows nothing on its own. Boxes and table cells come back here through Lay, as deep as the
// content is nested.
Gtk::Widget* RichHtmlView::Make(const richhtml::RichBlock& block, const richhtml::RichBlock* parent) {
  switch (block.kind) {
    case RichBlockKind::text: {
      auto* label = Gtk::make_managed<Gtk::Label>();
      // Markup that does not parse (it should always) is shown as plain text.
      if (pango_parse_markup(richhtml::markupWithoutLinks(block.markup).c_str(), -1, 0, nullptr, nullptr, nullptr,
                             nullptr)) {
        // The check above runs on markup without links because Pango's parser does not know the
        // "a" tag, which GtkLabel handles itself. The label gets the full markup, links included.
        label->set_markup(block.markup);
      } else {
        label->set_text(block.markup);
      }
      label->set_wrap(true);
      // Breaks inside a word when it does not fit on a line, so a long address cannot force the
      // page wider.
      label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
      label->set_xalign(0);
      label->set_hexpand(true);
      // The text of a box takes the box's font and colour; its spacing and frame are the box's.
      const bool ownBox = parent && parent->tag == block.tag && parent->classes == block.classes;
      // Prevents spacing from counting twice: a text in an "li" box with the same tag and classes
      // would otherwise add its own bottom margin of 8 to the box's 8.
      if (!ownBox) {
        ClassesFor(*label, block);
        ApplyMargins(*label, block);
      }
      // The final false connects this handler ahead of the default one, and returning true then
      // stops the signal there. A link does nothing when no handler was given.
      label->signal_activate_link().connect(
          [this](const Glib::ustring& uri) {
            if (on_link_) on_link_(uri.raw());
            return true;  // never the toolkit's own opening
          },
          false);
      return label;
    }
    case RichBlockKind::image: {
      auto* image = Gtk::make_managed<RichHtmlNetworkImage>(images_, block.src, block.alt);
      ClassesFor(*image, block);
      return image;
    }
    case RichBlockKind::rule: {
      auto* rule = Gtk::make_managed<Gtk::Separator>();
      ClassesFor(*rule, block);
      ApplyMargins(*rule, block);
      return rule;
    }
    case RichBlockKind::box: {
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
      ClassesFor(*box, block);
      ApplyMargins(*box, block);
      // Comes after ApplyMargins, which would overwrite the indent. The sheet gives lists and
      // items a left margin of 0, so each gets 8, and an item in a list stands 16 in from the
      // list's surroundings.
      if (block.tag == "li" || block.tag == "ul" || block.tag == "ol")
        box->set_margin_start(box->get_margin_start() + 8);
      // Passing this block as the parent is what lets a text inside recognise its own box.
      Lay(block.children, *box, &block);
      return box;
    }
    case RichBlockKind::table: {
      auto* grid = Gtk::make_managed<Gtk::Grid>();
      ClassesFor(*grid, block);
      ApplyMargins(*grid, block);
      grid->set_halign(Gtk::Align::START);
      int r = 0;
      // Rows and cells are read straight from the tree here rather than through Make. A short row
      // leaves its last columns empty, and a row without cells still takes up a row number.
      for (const RichBlock& row : block.children) {
        int c = 0;
        for (const RichBlock& cell : row.children) {
          auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
          ClassesFor(*box, cell);
          box->set_hexpand(true);
          Lay(cell.children, *box, &cell);
          grid->attach(*box, c++, r);
        }
        ++r;
      }
      return grid;
    }
    // Reached only by a row outside a table, which Lay then skips.
    case RichBlockKind::row:
      return nullptr;
  }
  return nullptr;
}

}  // namespace zelk::app::widgets
