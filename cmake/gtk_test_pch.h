// Headers precompiled once for the tests of the packages that build on gtkmm.
#pragma once
#include <gtkmm.h>
#include "cmake/test_pch.h"
