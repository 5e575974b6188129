// OpenContainer: a closed widget (a list row) that a tap grows into a page. The page's box
// expands from the row's box to the whole of the nearest navigator while the page fades in over
// it, and shrinks back into the row when the page is closed (300 ms each way). While the page
// is on its way the row is stood in for by an empty box of its size; while it is open the row
// keeps its place and state but is neither drawn nor reachable.
#pragma once

#include <gtkmm/widget.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/async/future.h"
#include "app/widgets/container/container_transform.h"

namespace zelk::app::widgets {

class ContainerTransformPage;

struct OpenContainerOptions {
  // The closed widget (managed), given the action that opens the container.
  std::function<Gtk::Widget*(std::function<void()> open)> closedBuilder;
  // The page (managed), given the action that closes it with a value.
  std::function<Gtk::Widget*(std::function<void(std::optional<std::any>)> close)> openBuilder;
  // The value the page was closed with; none after a back action.
  std::function<void(std::optional<std::any>)> onClosed;
};

class OpenContainer : public Gtk::Widget {
 public:
  static constexpr int kMillis = 300;

  explicit OpenContainer(OpenContainerOptions options);
  ~OpenContainer() override;

  // Pushes the page on the nearest navigator; onClosed hears the value it is closed with.
  void openContainer();

  Gtk::Widget& closed() { return *closed_; }
  // An empty box of the closed widget's size stands in for it (during the transitions).
  bool placeholder() const { return placeholder_; }
  // The closed widget is shown (false while the page is open).
  bool closedVisible() const { return visible_; }
  // The page from its push until it has left (closing included); none opens meanwhile.
  ContainerTransformPage* page() const { return page_; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int&, int&, int&, int&) const override;
  void size_allocate_vfunc(int, int, int) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  friend class ContainerTransformPage;
  void SetPlaceholder(bool on);
  void SetVisible(bool on);
  void ToggleHideable(bool hide);

  OpenContainerOptions options_;
  Gtk::Widget* closed_ = nullptr;
  bool placeholder_ = false;
  bool visible_ = true;
  ContainerTransformPage* page_ = nullptr;
  ui::Registration pending_;
  std::shared_ptr<OpenContainer*> self_;
};

// The route's page: the growing box with a copy of the closed widget and the page fading in
// over it; once opened, the page alone.
class ContainerTransformPage : public Gtk::Widget {
 public:
  ContainerTransformPage(OpenContainer& source, const OpenContainerOptions& options);
  ~ContainerTransformPage() override;

  // What the navigator's motion says: each value and status of the route's animation.
  void Follow(double value, Animation::Status status);
  // The frame drawn now.
  ContainerFrame frame() const;
  Gtk::Widget& openWidget() { return *open_; }
  const Rect& begin() const { return begin_; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int&, int&, int&, int&) const override;
  void size_allocate_vfunc(int, int, int) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  // The closed widget's box in the navigator's coordinates, stood in for by its placeholder.
  void TakeMeasurements();

  std::weak_ptr<OpenContainer*> source_;
  Gtk::Widget* closed_copy_ = nullptr;
  Gtk::Widget* open_ = nullptr;
  Rect begin_;
  Rect end_;
  double value_ = 0;
  // The two most recent statuses of the route's animation; none before they are known.
  std::optional<Animation::Status> last_;
  std::optional<Animation::Status> current_;
  bool remeasure_ = false;
};

}  // namespace zelk::app::widgets
