/*
 * Carries the user through an application update with three modal dialogs: the offer of a new
 * version, the download with its progress ring, and the choice of what to do with the finished
 * file. Each is a coroutine that builds its widgets, waits for the modal to close and turns the
 * outcome into a plain result. The download runs as a separate coroutine and shares a Download
 * record with its dialog, because either may end first. The file name remembered by the download
 * step is shown again by the completion step.
 */
#include "app/pages/settings/app_update_dialogs.h"

#include <gio/gio.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/settings/config_items.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/common_dialog.h"
#include "app/widgets/theme/paint.h"
#include "app/widgets/theme/widget_style.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;

// Used when the total size is unknown: the bar starts at 15% and stops at 90%, so it never claims
// to be complete.
constexpr double kUnknownLengthStart = 0.15, kUnknownLengthCap = 0.9;
// At 50 MiB per whole unit, the 0.75 between start and cap is used up after 37.5 MiB.
constexpr double kUnknownLengthScale = 50.0 * 1024 * 1024;
constexpr int kRing = 88, kStroke = 6;

// A progress ring: the share drawn from the top clockwise, or a turning quarter while it is 0.
class ProgressRing : public Gtk::Widget {
 public:
  ProgressRing() : Glib::ObjectBase("ZelkUpdateRing") {
    set_size_request(kRing, kRing);
    // The callback returns true to stay installed for the widget's life, but asks for a redraw
    // only while there is no progress to show.
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
      // Frame time is in microseconds, so this is the fraction of the current second: one full
      // turn per second.
      turn_ = std::fmod(static_cast<double>(clock->get_frame_time()) / 1e6, 1.0);
      if (value_ <= 0) queue_draw();
      return true;
    });
  }
  ~ProgressRing() override { remove_tick_callback(tick_); }
  void setValue(double value) {
    value_ = value;
    queue_draw();
  }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override {
    const graphene_rect_t all =
        GRAPHENE_RECT_INIT(0, 0, static_cast<float>(get_width()), static_cast<float>(get_height()));
    cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &all);
    // Half the stroke is taken off so the line stays inside the widget: at 88 wide, 44 - 3 gives a
    // radius of 41.
    const double cx = get_width() / 2.0, cy = get_height() / 2.0, r = std::min(cx, cy) - kStroke / 2.0;
    cairo_set_line_width(cr, kStroke);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    widgets::SetSource(cr, widgets::Scheme().surfaceContainerHighest);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_stroke(cr);
    widgets::SetSource(cr, widgets::Scheme().primary);
    // Cairo measures angles from the positive x axis and, with y pointing down, clockwise; minus a
    // quarter turn is therefore the top.
    const double top = -M_PI / 2;
    if (value_ > 0) {
      cairo_arc(cr, cx, cy, r, top, top + 2 * M_PI * std::min(value_, 1.0));
    } else {
      const double start = top + 2 * M_PI * turn_;
      cairo_arc(cr, cx, cy, r, start, start + M_PI / 2);
    }
    cairo_stroke(cr);
    cairo_destroy(cr);
  }

 private:
  double value_ = 0, turn_ = 0;
  guint tick_ = 0;
};

Gtk::Label* DialogText(const std::string& text, const char* style) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->add_css_class(style);
  label->set_wrap(true);
  label->set_justify(Gtk::Justification::CENTER);
  return label;
}

// A null icon gives a button with text alone. The accessible name is set explicitly because the
// label sits inside a box and not in the button's own label.
Gtk::Button* WideButton(const std::string& label, const char* icon, const char* kind, std::function<void()> onPressed) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  line->set_halign(Gtk::Align::CENTER);
  if (icon) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(icon);
    line->append(*image);
  }
  line->append(*Gtk::make_managed<Gtk::Label>(label));
  button->set_child(*line);
  button->add_css_class(kind);
  button->set_hexpand(true);
  widgets::SetAccessibleName(*button, label);
  button->signal_clicked().connect(std::move(onPressed));
  return button;
}

widgets::LayerOptions DialogLayer(bool dismissible) {
  widgets::LayerOptions o;
  o.dismissible = dismissible;
  return o;
}

// The download's state, shared by the dialog and the download that outlives it.
struct Download {
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
  double progress = 0;
  // mounted tells the download whether the widget pointers below may still be used; it must be
  // checked after each suspension and at each progress report.
  bool mounted = true, started = false;
  ProgressRing* ring = nullptr;
  Gtk::Label* percent = nullptr;
  Gtk::Box* content = nullptr;
  Gtk::Button* cancel = nullptr;
  std::function<void(std::optional<std::string>)> close;
};

// Empties the dialog's content and puts the message in its place. The ring and the percentage go
// with it, so ring and percent must not be used afterwards; the cancel button is among the
// dialog's actions and stays.
void ShowError(Download& d, const std::string& text) {
  while (Gtk::Widget* child = d.content->get_first_child()) d.content->remove(*child);
  Gtk::Label* error = DialogText(text, "body-medium");
  widgets::StyleWidget(*error, "color: " + widgets::CssColor(widgets::Scheme().error) + ";");
  error->set_vexpand(true);
  error->set_valign(Gtk::Align::CENTER);
  d.content->append(*error);
}

// Runs the download and reports into the dialog through the shared record. Success closes the
// dialog with the path, a failure leaves it open with the error, and a cancelled or abandoned
// download ends silently. Holding d by value keeps the record alive even after the dialog has
// gone.
ui::Task<void> RunDownload(std::shared_ptr<Download> d, UpdateFlowView::DownloadRun run) {
  InstallerProgress progress = [d](int64_t received, int64_t total) {
    if (!d->mounted) return;
    d->progress = UpdateProgress(d->progress, received, total);
    // The ring takes the exact share while the text is rounded down, so 0.999 reads 99% and 100%
    // appears only at the full size.
    d->ring->setValue(d->progress);
    d->percent->set_text(std::to_string(static_cast<int>(std::floor(d->progress * 100))) + "%");
  };
  ui::Result<std::string> path = co_await run(d->token, std::move(progress));
  // The dialog may have gone during the wait, and then neither close nor the widgets may be
  // touched.
  if (!d->mounted) co_return;
  if (path) {
    d->close(*path);
    co_return;
  }
  // A cancellation ends the flow through the closed dialog; nothing more to show.
  if (d->token->isCancelled()) co_return;
  const std::string message = path.error().Message();
  ShowError(*d, message.empty() ? path.error().Text() : message);
}

}  // namespace

// "1.2.0" becomes "v1.2.0", "v1.2.0" and "V2" stay as they are, and a blank version falls back to
// the general new-version text.
std::string UpdateVersionBadge(const std::string& version) {
  const std::string trimmed = ui::Trim(version);
  if (trimmed.empty()) return L::of().newVersion();
  if (version.starts_with('v') || version.starts_with('V')) return version;
  return "v" + version;
}

std::string UpdateNotesText(const std::string& notes) {
  return ui::Trim(notes).empty() ? L::of().newVersionAvailable() : notes;
}

// With a known total the result is the plain share: 50 of 200 gives 0.25, held within 0 and 1.
// Without one, 25 MiB received gives 0.15 + 0.5 = 0.65, and the estimate stops at 0.9. When
// nothing has arrived and the total is unknown, the current value is kept.
double UpdateProgress(double current, int64_t received, int64_t total) {
  if (total >= 1) return std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
  if (received > 0)
    return std::min(kUnknownLengthCap, kUnknownLengthStart + static_cast<double>(received) / kUnknownLengthScale);
  return current;
}

// Resolves to the button pressed, or to none if the dialog closes without a choice. A forced
// update leaves out the "later" button and makes the layer non-dismissible, so updating is the one
// choice offered.
ui::Task<std::optional<AppUpdateDiscoverResult>> showAppUpdateDiscoverDialog(widgets::ModalHost& host,
                                                                             std::string notes, bool force,
                                                                             std::string version) {
  const auto& l = L::of();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  auto* badge = Gtk::make_managed<FilledBox>(Gtk::Orientation::HORIZONTAL, 0, widgets::Scheme().primary);
  badge->set_halign(Gtk::Align::START);
  auto* badgeText = Gtk::make_managed<Gtk::Label>(UpdateVersionBadge(version));
  badgeText->add_css_class("title-small");
  widgets::StyleWidget(*badgeText, "color: " + widgets::CssColor(widgets::Scheme().onPrimary) +
                                       "; font-weight: bold; padding: 4px 12px;");
  badge->append(*badgeText);
  column->append(*badge);
  auto* box = Gtk::make_managed<FilledBox>(Gtk::Orientation::VERTICAL, 0, widgets::Scheme().surfaceContainerHighest);
  auto* body = Gtk::make_managed<Gtk::Label>(UpdateNotesText(notes));
  body->set_wrap(true);
  body->set_xalign(0);
  body->add_css_class("body-medium");
  widgets::StyleWidget(*body, "padding: 12px;");
  box->append(*body);
  column->append(*box);
  // Capturing by reference works here because the locals live in this coroutine's frame, which
  // lasts until the modal is done; the button handlers outlive the builder call and so copy close.
  auto result = co_await widgets::ShowModal<AppUpdateDiscoverResult>(
      host, DialogLayer(!force),
      [&](std::function<void(std::optional<AppUpdateDiscoverResult>)> close) -> Gtk::Widget* {
        std::vector<Gtk::Widget*> actions;
        if (!force) {
          auto* later = Gtk::make_managed<Gtk::Button>(l.updateLater());
          later->add_css_class("flat");
          later->signal_clicked().connect([close] { close(AppUpdateDiscoverResult::later); });
          actions.push_back(later);
        }
        auto* update = Gtk::make_managed<Gtk::Button>(l.update());
        update->add_css_class("filled");
        update->signal_clicked().connect([close] { close(AppUpdateDiscoverResult::update); });
        actions.push_back(update);
        return Gtk::make_managed<widgets::CommonDialog>(l.discoverNewVersion(), *column, actions);
      });
  co_return result;
}

void DialogUpdateFlowView::notice(std::string text) { globalState().showNotifier(text); }

bool OpenWebLink(const std::string& link) {
  // Only web addresses go to the browser.
  if (!link.starts_with("https://") && !link.starts_with("http://")) return false;
  return g_app_info_launch_default_for_uri(link.c_str(), nullptr, nullptr);
}

bool DialogUpdateFlowView::openInBrowser(const std::string& link) { return OpenWebLink(link); }

ui::Task<std::optional<std::string>> DialogUpdateFlowView::downloadDialog(std::string fileName, DownloadRun run) {
  const auto& l = L::of();
  // Kept for completionDialog, which names the file, so this dialog has to run first.
  file_name_ = fileName;
  // Shared between the handlers, the spawned download and this coroutine, so the last one to
  // finish releases it.
  auto d = std::make_shared<Download>();
  auto result = co_await widgets::ShowModal<std::string>(
      host_, DialogLayer(false), [&](std::function<void(std::optional<std::string>)> close) -> Gtk::Widget* {
        d->close = close;
        d->content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
        d->content->set_size_request(-1, 180);
        d->content->set_valign(Gtk::Align::CENTER);
        auto* overlay = Gtk::make_managed<Gtk::Overlay>();
        overlay->set_halign(Gtk::Align::CENTER);
        d->ring = Gtk::make_managed<ProgressRing>();
        overlay->set_child(*d->ring);
        d->percent = DialogText("0%", "title-medium");
        widgets::StyleWidget(*d->percent, "font-weight: bold;");
        d->percent->set_halign(Gtk::Align::CENTER);
        d->percent->set_valign(Gtk::Align::CENTER);
        overlay->add_overlay(*d->percent);
        overlay->set_margin_top(24);
        d->content->append(*overlay);
        Gtk::Label* wait = DialogText(l.pleaseWait(), "body-medium");
        widgets::StyleWidget(*wait, "color: " + widgets::CssColor(widgets::Scheme().onSurfaceVariant) + ";");
        d->content->append(*wait);
        d->cancel = Gtk::make_managed<Gtk::Button>(l.cancel());
        d->cancel->add_css_class("flat");
        d->cancel->signal_clicked().connect([d] {
          // Cancelled before closing, so that when the download returns it finds its token
          // cancelled and does not report an error.
          if (!d->token->isCancelled()) d->token->cancel();
          d->close(std::nullopt);
        });
        auto* dialog = Gtk::make_managed<widgets::CommonDialog>(l.downloadingUpdate(), *d->content,
                                                                std::vector<Gtk::Widget*>{d->cancel});
        // Started once the dialog stands (its first frame); gone with the dialog, the download
        // is cancelled and its late results dropped.
        dialog->signal_map().connect([d, run] {
          // A widget can be mapped more than once, for instance after being hidden; the flag keeps
          // that from starting a second download.
          if (d->started) return;
          d->started = true;
          ui::Spawn(RunDownload(d, run));
        });
        // Covers a dialog that disappears without its cancel button. It also runs after a success,
        // when cancelling the token no longer matters.
        dialog->signal_destroy().connect([d] {
          d->mounted = false;
          if (!d->token->isCancelled()) d->token->cancel();
        });
        return dialog;
      });
  // Set as soon as the modal resolves, without relying on when the dialog widget itself is
  // destroyed.
  d->mounted = false;
  // An empty path counts as no file, so callers have just one failure case to test.
  co_return result && !result->empty() ? result : std::nullopt;
}

// Offers to install now, open the folder or, unless forced, install later. It relies on file_name_
// from the download step.
ui::Task<UpdateFlowView::Completion> DialogUpdateFlowView::completionDialog(bool force) {
  const auto& l = L::of();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("emblem-ok-symbolic");
  icon->set_pixel_size(56);
  widgets::StyleWidget(*icon, "color: " + widgets::CssColor(widgets::Scheme().primary) + ";");
  column->append(*icon);
  Gtk::Label* file = DialogText(l.downloadedInstallerFile(file_name_), "body-large");
  file->set_margin_top(12);
  column->append(*file);
  Gtk::Label* tip = DialogText(l.exitAppThenInstallTip(), "body-small");
  widgets::StyleWidget(*tip, "color: " + widgets::CssColor(widgets::Scheme().onSurfaceVariant) + ";");
  tip->set_margin_top(8);
  column->append(*tip);
  auto result = co_await widgets::ShowModal<Completion>(
      host_, DialogLayer(!force), [&](std::function<void(std::optional<Completion>)> close) -> Gtk::Widget* {
        Gtk::Button* install = WideButton(l.exitAndInstall(), "application-exit-symbolic", "filled",
                                          [close] { close(Completion::install); });
        install->set_margin_top(16);
        column->append(*install);
        Gtk::Button* folder = WideButton(l.openContainingFolder(), "folder-open-symbolic", "flat",
                                         [close] { close(Completion::openFolder); });
        widgets::StyleWidget(
            *folder, "border: 1px solid " + widgets::CssColor(widgets::Scheme().outline) + "; border-radius: 20px;");
        folder->set_margin_top(8);
        column->append(*folder);
        if (!force) {
          Gtk::Button* later = WideButton(l.installLater(), nullptr, "flat", [close] { close(Completion::later); });
          later->set_margin_top(8);
          column->append(*later);
        }
        return Gtk::make_managed<widgets::CommonDialog>(l.downloadComplete(), *column);
      });
  // Closing without a choice counts as "later", so nothing is installed by a dismissal.
  co_return result.value_or(Completion::later);
}

void DialogUpdateFlowView::exitApplication() {
  if (exit_) exit_();
}

// Searches the window's widget tree breadth first and returns the mapped host nearest the root, or
// null for a null window or when none is found. The vector is used as a queue: taken from the
// front, filled at the back.
widgets::ModalHost* WindowModalHost(GtkWindow* window) {
  if (!window) return nullptr;
  std::vector<GtkWidget*> stack{GTK_WIDGET(window)};
  while (!stack.empty()) {
    GtkWidget* w = stack.front();
    stack.erase(stack.begin());
    // Unmapped hosts are passed over, since a dialog placed in one would not be visible, but their
    // children are still searched.
    if (auto* host = dynamic_cast<widgets::ModalHost*>(Glib::wrap(w)); host && gtk_widget_get_mapped(w)) return host;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) stack.push_back(c);
  }
  return nullptr;
}

}  // namespace zelk::app::settings_pages
