/*
 * The builder ignores its Ref, so the offset is a constant 88.
 */
#include "app/providers/overlay_offset.h"

namespace zelk::app {

const ui::store::DerivedProvider<double> overlayTopOffsetProvider{
    "overlayTopOffsetProvider", ui::store::Lifetime::kAutoDispose, [](ui::store::Ref&) { return 88.0; }};

}  // namespace zelk::app
