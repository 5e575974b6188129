// NullStatus: what a list page shows when it has nothing to list. A drawing recoloured to the
// scheme over a shape in a container colour, a bold label, an optional description and an
// optional action, each entering after the one before (0, 60, 120, 180 ms) with a short fade
// and rise. NullStatusSwitcher cross-fades between it and the content.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/stack.h>

#include <optional>
#include <string>

#include "app/widgets/effects/effects.h"
#include "app/widgets/motion/animation.h"
#include "app/widgets/shapes/shapes.h"
#include "app/widgets/theme/common_theme.h"

namespace zelk::app::widgets {

enum class NullStatusIllustration {
  data,
  logs,
  proxies,
  profile,
  scripts,
  rules,
  connections,
  requests,
  wifi,
  apps,
  history,
  permission
};

struct IllustrationLook {
  std::string asset;  // file name of the drawing
  MaterialShape shape;
  colour::Color ColorScheme::*color;
};
IllustrationLook LookOf(NullStatusIllustration illustration);

// The drawing with its four theme colours replaced by the scheme's primary, outline variant,
// secondary container and surface.
std::string RecolouredDrawing(const std::string& svg, const ColorScheme& scheme);

class EmptyIllustration : public Gtk::Widget {
 public:
  explicit EmptyIllustration(NullStatusIllustration illustration);
  ~EmptyIllustration() override;
  NullStatusIllustration illustration() const { return illustration_; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int&, int&, int&, int&) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  NullStatusIllustration illustration_;
};

// A child that enters once, `delay` after it is first shown: opacity over the first quarter of
// 300 ms, rising from 12 below along the emphasized deceleration.
class EnterItem : public TransformBox {
 public:
  EnterItem(Gtk::Widget& child, std::chrono::milliseconds delay);
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  std::chrono::milliseconds delay_;
  Animation animation_;
  bool started_ = false;
};

class NullStatus : public Gtk::Widget {
 public:
  NullStatus(const std::string& label, NullStatusIllustration illustration,
             std::optional<std::string> description = std::nullopt, Gtk::Widget* action = nullptr);
  ~NullStatus() override;

  // The delays of the entering parts, in order.
  std::vector<std::chrono::milliseconds> delays() const;

 protected:
  void measure_vfunc(Gtk::Orientation, int, int&, int&, int&, int&) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  Gtk::Box* column_ = nullptr;
  std::vector<EnterItem*> parts_;
};

class NullStatusSwitcher : public Gtk::Stack {
 public:
  // Takes both widgets (managed).
  NullStatusSwitcher(Gtk::Widget& emptyState, Gtk::Widget& content, bool empty);
  void setEmpty(bool empty);
  bool empty() const { return empty_; }

 private:
  bool empty_;
};

}  // namespace zelk::app::widgets
