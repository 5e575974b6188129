// The "ws" mode of the HTTP tunnel: one Sudoku session in one WebSocket, a GET upgrade of
// "/ws" below the path root, signed by a token from the shared key.
#pragma once

#include <string>

#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"

namespace zelk::sudoku::httpmask {

using WSDialTarget = TunnelDialTarget;  // scheme "ws" or "wss"
// The address may be a ws:// or wss:// URL; without a port the scheme's default is used.
Result<WSDialTarget> normalizeWSDialTarget(std::string_view address, bool tls, std::string_view hostOverride);

netio::Task<Result<netio::ConnPtr>> dialWS(Context ctx, std::string serverAddress, TunnelDialOptions opts);

}  // namespace zelk::sudoku::httpmask
