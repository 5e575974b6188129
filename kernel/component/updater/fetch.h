// One GET through the kernel's request function with the whole body in memory, whatever the
// status code.
#pragma once

#include <string>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/component/http/http.h"

namespace zelk::updater {

netio::Task<Result<std::string>> downloadForBytes(std::string url, Duration timeout,
                                                  std::vector<http::OptionFunc> options = {});

}  // namespace zelk::updater
