// The UI's asynchronous shapes in one include.
#pragma once

#include "app/common/async/future.h"
#include "app/common/async/loop.h"
#include "app/common/async/stream.h"
#include "app/common/async/task.h"
#include "app/common/async/worker.h"
