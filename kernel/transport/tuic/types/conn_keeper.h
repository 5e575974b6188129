// What a TUIC client of either version keeps of its QUIC connection: one at a time, dialled on
// first use on a strand of its own (callers that come while a dial runs share its outcome), the
// count of open relays and associations against the stream limit, a closed relay counted for a
// few seconds more, and the drop of the connection on a network error, after which the next
// use dials again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/singleflight/singleflight.h"
#include "kernel/transport/tuic/types/types.h"

namespace zelk::tuic::types {

class ConnKeeper : public std::enable_shared_from_this<ConnKeeper> {
 public:
  struct Hooks {
    // A new connection is up, on its strand: start its authentication and receive tasks.
    std::function<void(const QuicLive&)> started;
    // The connection was dropped: every association ends.
    std::function<void()> dropped;
  };
  ConnKeeper(DialFunc dial, int64_t max_open_streams, Hooks hooks);
  // Ends the connection at once.
  ~ConnKeeper();

  static constexpr auto kReleaseDelay = std::chrono::seconds(5);

  netio::Task<Result<QuicLive>> Get(Context ctx);
  // One more open; "tuic: too many open streams" when the limit is reached.
  Result<void> TakeStream();
  // One fewer, now (a relay that never opened).
  void GiveBack() { open_streams_.fetch_sub(1); }
  // One fewer after the delay; the last one of a closed client ends its connection.
  void ReleaseLater(QuicLive live);
  // Drops the connection when `err` is a network error: the connection ended, or a time-out.
  void Defer(const QuicLive& live, const std::optional<Error>& err);
  // Drops and closes `which` (the current connection when none), then runs the dropped hook.
  void ForceClose(std::optional<QuicLive> which, const std::string& reason);
  // The client's Close: now when nothing is open, else when the last one closes.
  void Close();

  int64_t OpenStreams() const { return open_streams_.load(); }
  std::chrono::steady_clock::time_point LastVisited() const;
  void SetLastVisited(std::chrono::steady_clock::time_point t);

 private:
  netio::Task<Result<QuicLive>> DialNew(Context ctx);

  const DialFunc dial_;
  const int64_t max_open_streams_;
  const Hooks hooks_;
  singleflight::Group<QuicLive> dialing_;
  std::mutex mu_;
  std::optional<QuicLive> live_;  // under mu_
  // The pending releases, cancelled when the keeper goes; under mu_.
  struct Pending;
  std::vector<std::weak_ptr<Pending>> timers_;
  std::atomic<int64_t> open_streams_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> last_visited_{0};
};

}  // namespace zelk::tuic::types
