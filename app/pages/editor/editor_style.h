// The editor's highlight colours: the published Atom One Light theme as a style scheme of the
// editing component, written once per user into the cache directory where the component finds it.
#pragma once

#include <gtksourceview/gtksource.h>

namespace zelk::app::editor {

// The scheme; the component's default when it cannot be written.
GtkSourceStyleScheme* AtomOneLightScheme();

}  // namespace zelk::app::editor
