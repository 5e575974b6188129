/*
 * Turns the server record into a running listener. New opens the socket, builds the key tables,
 * fills one ServeState and starts an accept loop that runs ServeConn for each connection. The
 * state is written only before the loop starts and is shared as const afterwards, so connections
 * read it without locking.
 */
#include "kernel/listener/sudoku/sudoku.h"

#include "kernel/common/utils/text.h"
#include "kernel/listener/common/loops.h"
#include "kernel/listener/sudoku/serve.h"

namespace zelk::listener::sudoku {

Result<std::shared_ptr<Listener>> Listener::New(zelk::listener::inbound::ListenConfig& lc, const SudokuServer& config,
                                                api::TunnelPtr tunnel, zelk::listener::inbound::Additions additions) {
  if (additions.empty()) additions = zelk::listener::inbound::DefaultAdditions("SUDOKU");
  auto st = std::make_shared<ServeState>();
  // The listener's additions travel with each connection; the handler adds none of its own.
  st->handler = sing::ListenerHandler::New({tunnel, api::Type::Sudoku, {}});
  // The socket is opened before the tables are checked, so each later failure has to close it
  // before returning.
  auto socket = lc.Listen(Context::Background(), "tcp", config.Listen);
  if (!socket) return Fail(socket.error());
  auto tableType = proto::NormalizeTableType(config.TableType);
  if (!tableType) {
    (void)(*socket)->Close();
    return Fail(tableType.error());
  }
  const auto [paddingMin, paddingMax] = proto::ResolvePadding(config.PaddingMin, config.PaddingMax, 10, 30);
  const std::string seed = proto::ServerAEADSeed(config.Key);
  auto tables = proto::NewServerTablesWithCustomPatterns(seed, *tableType, config.CustomTable, config.CustomTables);
  if (!tables) {
    (void)(*socket)->Close();
    return Fail(tables.error());
  }

  proto::ProtocolConfig& c = st->protoConf;
  c.Key = config.Key;
  c.AEADMethod = config.AEADMethod.empty() ? "chacha20-poly1305" : config.AEADMethod;
  // One table goes into Table, any other number into Tables: three custom patterns that give three
  // tables leave Table unset.
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = std::move(*tables);
  }
  c.PaddingMin = paddingMin;
  c.PaddingMax = paddingMax;
  // The second argument stands in for an unset option: without a configured timeout the handshake
  // gets 5 seconds.
  c.EnablePureDownlink = proto::DerefBool(config.EnablePureDownlink, true);
  c.HandshakeTimeoutSeconds = proto::DerefInt(config.HandshakeTimeoutSecond, 5);
  c.DisableHTTPMask = config.DisableHTTPMask;
  c.HTTPMaskMode = config.HTTPMaskMode;
  c.HTTPMaskPathRoot = std::string(utils::TrimSpace(config.PathRoot));
  st->fallback = std::string(utils::TrimSpace(config.Fallback));
  // Built once the configuration is filled in, since it receives a pointer to it. Both live in the
  // same ServeState, where protoConf is declared first and so destroyed last.
  st->tunnelSrv = std::make_unique<proto::HTTPMaskTunnelServer>(&c, !st->fallback.empty());
  st->tunnel = std::move(tunnel);
  st->additions = std::move(additions);
  st->ex = lc.Executor();

  auto l = std::shared_ptr<Listener>(new Listener());
  l->addr_ = config.Listen;
  l->listener_ = std::make_shared<listener::common::StreamListener>(*socket, config.Listen);
  l->state_ = st;
  StatePtr shared = st;
  // The lambda owns a reference to the state, so connections still being served keep it alive
  // after the Listener is gone.
  listener::common::StartAcceptLoop(lc.Executor(), *socket, l->listener_->Closed(),
                                    [shared](netio::ConnPtr conn) { return ServeConn(shared, std::move(conn)); });
  return l;
}

// Runs Close() again after an explicit one, so closing twice must stay harmless.
Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  if (!listener_) return {};
  return listener_->Close();
}

std::string Listener::Address() const { return listener_ ? listener_->Address() : std::string(); }

}  // namespace zelk::listener::sudoku
