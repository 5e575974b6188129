// Headers precompiled once for the tests of the packages that build on gtkmm.
#pragma once
#include "cmake/test_pch.h"
#include <gtkmm.h>
