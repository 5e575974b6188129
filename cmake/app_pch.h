// Headers precompiled once for the UI's packages: the shared set plus the UI's common layers
// (tasks and futures, errors, the store, the models and settings, the application and global
// state, the core's controller and life cycle with their calls and events, the HTTP client),
// which nearly every unit of theirs includes and parsed again each time (the core's headers
// in 15 to 25 of the units).
#pragma once
#include "app/common/async/async.h"
#include "app/common/error/error.h"
#include "app/core/controller/core_controller.h"
#include "app/core/lifecycle/lifecycle.h"
#include "app/http/http_client.h"
#include "app/prefs/preferences.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/state/global_state.h"
#include "cmake/asio_pch.h"
