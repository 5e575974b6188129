// The UI's side of the IPC link: one IPC server session per IPCCoreTransport, turned from
// bridge frames into transport events and data frames, and a replaceable binding that keeps
// its subscribers across transports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/common/async/async.h"

namespace zelk::app {

// "/tmp/ZelkCloudSocket_" + ten random digits + ".sock", drawn once per process (a name that
// exists already is drawn again).
const std::string& unixSocketPath();
// One fresh name of that form.
std::string drawUnixSocketPath();
// The first of up to kSocketPathAttempts names from draw that no file holds; the last one
// drawn when all are taken.
inline constexpr int kSocketPathAttempts = 16;
std::string freeUnixSocketPath(const std::function<std::string()>& draw);

enum class DesktopTransportState { idle, starting, ready, connected, failed, closed };
std::string_view TransportStateName(DesktopTransportState s);

struct TransportReady {
  bool operator==(const TransportReady&) const = default;
};
struct TransportConnected {
  int64_t generation = 0;
  bool operator==(const TransportConnected&) const = default;
};
struct TransportDisconnected {
  int64_t generation = 0;
  bool operator==(const TransportDisconnected&) const = default;
};
struct TransportFailed {
  ui::Error error;
  std::string stackTrace;
};
using DesktopTransportEvent = std::variant<TransportReady, TransportConnected, TransportDisconnected, TransportFailed>;

// The three bridge operations a transport uses; the native bridge's by default.
struct IpcBridgeOperations {
  std::function<ui::Stream<std::string>(const std::string& path)> restartIpcServer;
  std::function<ui::Task<ui::Result<void>>(std::string bytes)> sendIpcMessage;
  std::function<ui::Task<ui::Result<void>>()> stopIpcServer;

  static IpcBridgeOperations Native();
};

// Jobs run strictly one after another; a failed job does not stop the queue.
class SerialAsyncQueue {
 public:
  using Job = std::function<ui::Task<ui::Result<void>>()>;
  ui::Future<ui::Result<void>> add(Job job);

 private:
  ui::Future<ui::Unit> tail_ = ui::MakeReadyFuture(ui::Unit{});
  ui::TaskScope scope_;
};

class IPCCoreTransport {
 public:
  static constexpr std::chrono::seconds kOpenTimeout{10};

  static std::shared_ptr<IPCCoreTransport> Create(std::string socketPath,
                                                  IpcBridgeOperations ops = IpcBridgeOperations::Native(),
                                                  ui::Duration openTimeout = kOpenTimeout);

  const std::string& socketPath() const { return path_; }
  ui::Stream<DesktopTransportEvent> events() const { return events_.stream(); }
  ui::Stream<std::string> frames() const { return frames_.stream(); }
  DesktopTransportState state() const { return state_; }

  ui::Future<ui::Result<void>> open();
  ui::Future<ui::Result<void>> send(std::string text);
  ui::Future<ui::Result<TransportConnected>> waitUntilConnected(ui::Duration timeout);
  ui::Future<ui::Result<void>> close();

 private:
  IPCCoreTransport(std::string path, IpcBridgeOperations ops, ui::Duration openTimeout)
      : path_(std::move(path)), ops_(std::move(ops)), open_timeout_(openTimeout) {}

  ui::Task<ui::Result<void>> DoOpen();
  ui::Task<ui::Result<TransportConnected>> DoWait(ui::Duration timeout);
  ui::Task<ui::Result<void>> DoClose();
  ui::Task<ui::Result<void>> SendJob(std::string bytes);

  void HandleFrame(const std::string& frame);
  void HandleStreamEnd();
  void DisconnectRoutine();
  void FailureRoutine(ui::Error error, std::string stack);

  const std::string path_;
  const IpcBridgeOperations ops_;
  const ui::Duration open_timeout_;
  ui::StreamController<DesktopTransportEvent> events_;
  ui::StreamController<std::string> frames_;
  ui::Subscription frame_sub_;
  std::optional<ui::Future<ui::Result<void>>> open_op_;
  std::optional<ui::Future<ui::Result<void>>> close_op_;
  DesktopTransportState state_ = DesktopTransportState::idle;
  std::optional<TransportConnected> current_;
  std::optional<TransportFailed> last_failure_;
  int64_t generation_ = 0;
  SerialAsyncQueue send_queue_;
  ui::TaskScope scope_;
};

// Holds the current transport and re-publishes its events and frames, so that subscribers keep
// one subscription while the life cycle swaps transports.
class DesktopCoreTransportBinding {
 public:
  static std::shared_ptr<DesktopCoreTransportBinding> Create(std::shared_ptr<IPCCoreTransport> first);

  ui::Stream<DesktopTransportEvent> events() const { return events_.stream(); }
  ui::Stream<std::string> frames() const { return frames_.stream(); }
  const std::shared_ptr<IPCCoreTransport>& transport() const { return transport_; }

  DesktopTransportState state() const { return transport_->state(); }
  ui::Future<ui::Result<void>> open() { return transport_->open(); }
  ui::Future<ui::Result<void>> send(std::string text) { return transport_->send(std::move(text)); }
  ui::Future<ui::Result<TransportConnected>> waitUntilConnected(ui::Duration timeout) {
    return transport_->waitUntilConnected(timeout);
  }
  ui::Future<ui::Result<void>> replace(std::shared_ptr<IPCCoreTransport> next);
  ui::Future<ui::Result<void>> close();

 private:
  explicit DesktopCoreTransportBinding(std::shared_ptr<IPCCoreTransport> first) : transport_(std::move(first)) {}
  void Forward();
  ui::Task<ui::Result<void>> DoReplace(std::shared_ptr<IPCCoreTransport> next);
  ui::Task<ui::Result<void>> DoClose();

  std::shared_ptr<IPCCoreTransport> transport_;
  ui::StreamController<DesktopTransportEvent> events_;
  ui::StreamController<std::string> frames_;
  ui::Subscription event_fwd_;
  ui::Subscription frame_fwd_;
  bool closed_ = false;
  std::optional<ui::Future<ui::Result<void>>> close_op_;
  ui::TaskScope scope_;
};

}  // namespace zelk::app
