// The state and start of a server of either Hysteria version: the start listens for QUIC,
// keeps the listener and the configuration in the server's state and runs the state's accept
// loop on the strand of the task that started it. For the servers' own implementation files:
// it instantiates asio's spawning.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

#include "kernel/transport/quic/listener.h"

namespace zelk::hysteria2 {

// What the state of a server of either version keeps of the server as a whole: its
// configuration, its listener, its counters and the executor of its strand.
template <class Config, class Stats>
struct QuicServerState {
  Config config;
  std::shared_ptr<quic::Listener> listener;
  Stats stats;
  boost::asio::any_io_executor ex;
};

// State: a QuicServerState with `AcceptLoop(self)`; Server is made from it.
template <class Server, class State, class Config>
netio::Task<Result<std::shared_ptr<Server>>> StartQuicServer(netio::PacketConnPtr under, Config config) {
  auto st = std::make_shared<State>();
  st->ex = co_await boost::asio::this_coro::executor;
  auto l = co_await quic::Listener::Listen(std::move(under), config.tls, config.quic);
  if (!l) co_return Fail(l.error());
  st->listener = *l;
  st->config = std::move(config);
  boost::asio::co_spawn(st->ex, st->AcceptLoop(st), boost::asio::detached);
  co_return std::make_shared<Server>(st);
}

}  // namespace zelk::hysteria2
