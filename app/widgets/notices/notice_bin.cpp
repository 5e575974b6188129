/*
 * Defines a GTK widget that shifts its one child sideways and cuts it off from below. Measuring
 * scales the child's height by the shown share, so the surrounding layout closes up as the share
 * falls. Allocation still gives the child its full height, and the snapshot clips what lies
 * outside the bin. All three read the same shift, which NoticeBinSetShift() changes and follows
 * with the matching layout request.
 */
#include "app/widgets/notices/notice_bin.h"

#include <algorithm>
#include <cmath>

struct _NimbraNoticeBin {
  GtkWidget parent_instance;
  GtkWidget* child;
  int max_width;
  zelk::app::notices::BinShift shift;
};

G_DECLARE_FINAL_TYPE(NimbraNoticeBin, nimbra_notice_bin, NIMBRA, NOTICE_BIN, GtkWidget)
G_DEFINE_FINAL_TYPE(NimbraNoticeBin, nimbra_notice_bin, GTK_TYPE_WIDGET)

namespace {

void NoticeBinMeasure(GtkWidget* widget, GtkOrientation orientation, int forSize, int* minimum, int* natural,
                      int* minimumBaseline, int* naturalBaseline) {
  auto* self = NIMBRA_NOTICE_BIN(widget);
  *minimum = *natural = 0;
  *minimumBaseline = *naturalBaseline = -1;
  if (!self->child) return;
  int childMin = 0, childNat = 0;
  gtk_widget_measure(self->child, orientation, forSize, &childMin, &childNat, nullptr, nullptr);
  if (orientation == GTK_ORIENTATION_HORIZONTAL) {
    // Caps the natural width but never below the child's minimum, since GTK needs natural to be at
    // least minimum. With a cap of 360, a natural width of 500 becomes 360; if the child's minimum
    // is 400, it becomes 400.
    if (self->max_width > 0) childNat = std::max(childMin, std::min(childNat, self->max_width));
    *minimum = childMin;
    *natural = childNat;
    return;
  }
  // A child 80 high with a share of 0.25 asks for 20. The minimum shrinks with it, or the bin
  // could not close below the child's own minimum.
  const double share = std::clamp(self->shift.height, 0.0, 1.0);
  *natural = static_cast<int>(std::lround(childNat * share));
  *minimum = std::min(*natural, static_cast<int>(std::lround(childMin * share)));
}

void NoticeBinAllocate(GtkWidget* widget, int width, int height, int) {
  auto* self = NIMBRA_NOTICE_BIN(widget);
  if (!self->child) return;
  int childMin = 0, childNat = 0;
  // The height depends on the width when text wraps, so it is measured for the width actually
  // given.
  gtk_widget_measure(self->child, GTK_ORIENTATION_VERTICAL, width, &childMin, &childNat, nullptr, nullptr);
  const double dx = self->shift.xShare * width + self->shift.xPixels;
  graphene_point_t offset;
  graphene_point_init(&offset, static_cast<float>(dx), 0);
  GskTransform* move = gsk_transform_translate(nullptr, &offset);
  // The child gets its natural height even when the bin is lower, for example 80 in a bin of 20,
  // so its content does not reflow while the bin closes. The call takes over the transform, so it
  // is not released here.
  gtk_widget_allocate(self->child, width, std::max(height, childNat), -1, move);
}

void NoticeBinSnapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  auto* self = NIMBRA_NOTICE_BIN(widget);
  if (!self->child) return;
  // Fully open, the child is drawn without a clip, so what it paints outside its own bounds is
  // kept.
  if (self->shift.height >= 1) {
    gtk_widget_snapshot_child(widget, self->child, snapshot);
    return;
  }
  // Clip below the shown share only: sideways the child may reach as far as it is moved.
  const float w = static_cast<float>(gtk_widget_get_width(widget));
  const float h = static_cast<float>(gtk_widget_get_height(widget));
  graphene_rect_t shown;
  // The clip runs from -4w to 5w: for a bin 300 wide, from -1200 to 1500. Vertically it is exactly
  // the bin.
  graphene_rect_init(&shown, -4 * w, 0, 9 * w, h);
  gtk_snapshot_push_clip(snapshot, &shown);
  gtk_widget_snapshot_child(widget, self->child, snapshot);
  gtk_snapshot_pop(snapshot);
}

void NoticeBinDispose(GObject* object) {
  auto* self = NIMBRA_NOTICE_BIN(object);
  // Dispose can run more than once; clearing the pointer makes the second pass do nothing.
  g_clear_pointer(&self->child, gtk_widget_unparent);
  G_OBJECT_CLASS(nimbra_notice_bin_parent_class)->dispose(object);
}

}  // namespace

static void nimbra_notice_bin_class_init(NimbraNoticeBinClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = NoticeBinDispose;
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->measure = NoticeBinMeasure;
  widget->size_allocate = NoticeBinAllocate;
  widget->snapshot = NoticeBinSnapshot;
}

static void nimbra_notice_bin_init(NimbraNoticeBin* self) {
  self->child = nullptr;
  self->max_width = 0;
  // Brings in BinShift's default height of 1. The zeroed memory of a new GObject would mean a
  // height of 0, and the child would not show.
  self->shift = {};
}

namespace zelk::app::notices {

GtkWidget* NoticeBinNew(GtkWidget* child, int maxWidth) {
  auto* self = static_cast<NimbraNoticeBin*>(g_object_new(nimbra_notice_bin_get_type(), nullptr));
  self->max_width = maxWidth;
  self->child = child;
  gtk_widget_set_parent(child, GTK_WIDGET(self));
  return GTK_WIDGET(self);
}

void NoticeBinSetShift(GtkWidget* bin, BinShift shift) {
  auto* self = NIMBRA_NOTICE_BIN(bin);
  if (self->shift == shift) return;
  const bool resize = self->shift.height != shift.height;
  self->shift = shift;
  // Only the height enters the measured size. A sideways move needs just a new allocation of the
  // child, so the neighbours are not measured again.
  if (resize) {
    gtk_widget_queue_resize(bin);
  } else {
    gtk_widget_queue_allocate(bin);
  }
}

BinShift NoticeBinShift(GtkWidget* bin) { return NIMBRA_NOTICE_BIN(bin)->shift; }

}  // namespace zelk::app::notices
