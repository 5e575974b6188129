/*
 * Derives the page width by watching both the view and the sidebar, so either one changing
 * recomputes it.
 */
#include "app/providers/content_width.h"

#include "app/providers/app_state.h"

namespace zelk::app {

const ui::store::DerivedProvider<double> contentWidthProvider{
    "contentWidthProvider", ui::store::Lifetime::kAutoDispose,
    [](ui::store::Ref& ref) { return ref.watch(viewWidthProvider) - ref.watch(sideWidthProvider); }};

}  // namespace zelk::app
