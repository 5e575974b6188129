// Headers precompiled once for the packages that build on gtkmm: the shared set plus gtkmm,
// whose headers otherwise cost each of their units about two seconds of parsing.
#pragma once
#include <gtkmm.h>
#include "cmake/asio_pch.h"
