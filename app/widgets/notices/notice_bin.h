// A one-child container that moves its child sideways and shows only the top share of its
// height, for cards that slide, open and close. The child always gets its full height; what
// lies below the shown share is clipped, while a child moved sideways stays drawn in full.
#pragma once

#include <gtk/gtk.h>

namespace zelk::app::notices {

struct BinShift {
  double xShare = 0;   // of the bin's width, to the right
  double xPixels = 0;  // added to the above
  double height = 1;   // shown share of the child's height, 0..1
  bool operator==(const BinShift&) const = default;
};

// maxWidth: the widest the child is made (none when 0 or less).
GtkWidget* NoticeBinNew(GtkWidget* child, int maxWidth);
void NoticeBinSetShift(GtkWidget* bin, BinShift shift);
BinShift NoticeBinShift(GtkWidget* bin);

}  // namespace zelk::app::notices
