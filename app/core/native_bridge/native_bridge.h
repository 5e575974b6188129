// NativeBridge: the UI's IPC server on a Unix socket, speaking the core's framing (a 4-byte
// little-endian length, then one JSON text). It reports what happens on the socket as a
// stream of bridge frames, each a byte string whose byte 0 is the type:
//   0 ready, 1 connected (+ the peer's pid, 4 bytes little-endian, when known),
//   2 disconnected, 3 one message from the core, 4 an error text.
//
// The server runs on a thread of its own; frames reach the main loop in order. One core is
// served at a time: a second peer is refused while one is connected. Only peers of the UI's
// own user are admitted, and a root peer only when it is the core the helper started (its pid
// named by expectHelperCore; until then it waits unserved). The socket file is mode 0600.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/common/async/async.h"

namespace zelk::app {

inline constexpr uint32_t kMaxIpcPayload = 67108864;

enum class BridgeFrameType : uint8_t {
  kReady = 0,
  kConnected = 1,
  kDisconnected = 2,
  kMessage = 3,
  kError = 4,
};

class NativeBridge {
 public:
  NativeBridge();
  ~NativeBridge();
  NativeBridge(const NativeBridge&) = delete;
  NativeBridge& operator=(const NativeBridge&) = delete;

  // The process-wide bridge.
  static NativeBridge& instance();

  // Run once after loading; a second call fails with a state error.
  ui::Task<ui::Result<void>> initApp();
  bool Initialized() const { return initialized_; }

  // Starts (or restarts: the running server is stopped first) the IPC server on the path.
  // The stream delivers one frame per socket event and ends when the server stops; a server
  // that cannot start gives a stream that carries that error and ends.
  ui::Stream<std::string> restartIpcServer(const std::string& path);
  // Hands one complete message to the server, which frames it for the connected peer.
  ui::Task<ui::Result<void>> sendIpcMessage(std::string bytes);
  ui::Task<ui::Result<void>> stopIpcServer();
  // Runs the override script on a worker thread: its main(config) with the configuration (JSON
  // text); the configuration it returned, as JSON text, or the script's error text.
  ui::Task<ui::Result<std::string>> evaluateScript(std::string script, std::string config);
  // The pid the helper's start reported for the core it runs for this server.
  void expectHelperCore(int64_t pid);

 private:
  class Server;
  std::string NotInitialized() const;
  bool initialized_ = false;
  std::shared_ptr<Server> server_;
};

}  // namespace zelk::app
