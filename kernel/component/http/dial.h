// How a download reaches its server: the caller's dialer, else the named proxy of the running
// configuration, else a direct connection.
#pragma once

#include <string>

#include "kernel/component/http/http.h"

namespace zelk::http {

netio::Task<Result<netio::ConnPtr>> DialForRequest(Context ctx, Option option,
                                                   std::string address);

}  // namespace zelk::http
