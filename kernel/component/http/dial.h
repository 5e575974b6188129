// How a download reaches its server: the caller's dialer, else an in-process connection into
// the installed tunnel (routed by the rules, or carried by the named proxy), else, when the
// tunnel cannot take it, a direct connection.
#pragma once

#include <string>

#include "kernel/component/http/http.h"
#include "kernel/constant/tunnel.h"

namespace zelk::http {

netio::Task<Result<netio::ConnPtr>> DialForRequest(Context ctx, Option option,
                                                   std::string address);

// The tunnel that the kernel's own requests enter; the configuration apply installs it. None
// before the first apply: requests then go out directly.
void InstallTunnel(constant::TunnelPtr tunnel);
constant::TunnelPtr InstalledTunnel();

}  // namespace zelk::http
