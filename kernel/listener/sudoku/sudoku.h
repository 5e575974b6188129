// The Sudoku server inbound: one TCP listener whose connections run the server half of the
// Sudoku transport (HTTP-mask triage, handshake, session message). A TCP session and each
// stream of a multiplexed one reach the tunnel through the common handler as inbound type
// Sudoku; a UDP-over-TCP session hands each datagram to the tunnel under an address of its own.
// A client that fails the handshake in a way that looks like probing, or whose tunnel request
// is rejected, is relayed to the fallback with the bytes it sent, so the port looks like the
// fallback service; without one it is closed, never answered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::listener::sudoku {

struct ServeState;

// The server record of one address (the typed inbound fills it from its options).
struct SudokuServer {
  bool Enable = false;
  std::string Listen;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  structure::Value MuxOption;
  friend bool operator==(const SudokuServer&, const SudokuServer&) = default;
};

class Listener {
 public:
  // The listen error; the table type's ("table-type must be ...") and the custom tables'
  // errors, after the socket is closed again. Without additions the traffic is named
  // "DEFAULT-SUDOKU".
  static Result<std::shared_ptr<Listener>> New(zelk::listener::inbound::ListenConfig& lc, const SudokuServer& config,
                                               api::TunnelPtr tunnel, zelk::listener::inbound::Additions additions);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops accepting; connections being served run on.
  Result<void> Close();
  std::string Address() const;
  std::string RawAddress() const { return addr_; }

 private:
  Listener() = default;
  std::shared_ptr<listener::common::StreamListener> listener_;
  std::string addr_;
  std::shared_ptr<const ServeState> state_;
};

}  // namespace zelk::listener::sudoku
