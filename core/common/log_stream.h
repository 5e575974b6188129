// The log stream of the core: while it is on, a forwarder copies every kernel log event at or
// above the current log level into a "log" message for the UI. startLog turns it on (a running
// forwarder is replaced), stopLog and shutdown turn it off.
#pragma once

#include <functional>
#include <memory>

#include "kernel/common/log/log.h"

namespace zelk::core {

class LogStream {
 public:
  // Takes each forwarded event; must not block (the process's stream queues a message).
  using Sink = std::function<void(const log::Event&)>;

  explicit LogStream(Sink sink);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // Ends a running forwarder, subscribes anew and starts a forwarder on that subscription.
  void Start();
  // Ends the running forwarder and its subscription; nothing when none runs.
  void Stop();
  bool Running() const;

  // The process's stream, sending "log" messages with {"LogLevel", "Payload"}.
  static LogStream& Instance();

  // Shared with the forwarder, which may outlive a Stop.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The method bodies of startLog and stopLog on the process's stream.
void handleStartLog();
void handleStopLog();

}  // namespace zelk::core
