// Headers precompiled once for the packages that build on gtkmm: the UI's set plus gtkmm, whose
// headers otherwise cost each of their units about two seconds of parsing, and the widget kit's
// theme, measuring, painting and animation headers that most pages include.
#pragma once
#include <gtkmm.h>
#include "app/widgets/context/context.h"
#include "app/widgets/motion/animation.h"
#include "app/widgets/theme/paint.h"
#include "cmake/app_pch.h"
