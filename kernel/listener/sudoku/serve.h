// How the Sudoku inbound serves one accepted connection, from the HTTP-mask triage to the
// session's end. Shared, immutable state of one listener; every connection's task holds it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/common/netio/conn.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/transport/sudoku/config.h"
#include "kernel/transport/sudoku/early_handshake.h"

namespace zelk::listener::sudoku {

namespace proto = zelk::sudoku;

struct ServeState {
  proto::ProtocolConfig protoConf;
  std::unique_ptr<proto::HTTPMaskTunnelServer> tunnelSrv;
  std::string fallback;  // "host:port", dialled through the tunnel; empty: none
  sing::ListenerHandlerPtr handler;
  api::TunnelPtr tunnel;
  zelk::listener::inbound::Additions additions;
  boost::asio::any_io_executor ex;  // where fallback connections are served
};
using StatePtr = std::shared_ptr<const ServeState>;

// Serves the connection to its end; every failure closes it (or relays it to the fallback).
netio::Task<void> ServeConn(StatePtr st, netio::ConnPtr conn);

}  // namespace zelk::listener::sudoku
