// The upload side of a packet-up connection: written bytes are batched and leave as numbered
// posts, at most one per drawn interval and each of at most the connection's post size. A
// failed post is sticky: every later write reports it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/xhttp/config.h"
#include "kernel/transport/xhttp/conn.h"
#include "kernel/transport/xhttp/transport.h"

namespace zelk::xhttp {

class PacketUpWriter final : public ByteSink, public std::enable_shared_from_this<PacketUpWriter> {
 public:
  PacketUpWriter(Context parent, const Config& cfg, int64_t postSize, Range interval, std::string sessionID,
                 RoundTripperPtr transport, boost::asio::any_io_executor executor);
  ~PacketUpWriter() override;

  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // Posts what is buffered (waiting at most 1 s), then aborts what is still in flight and
  // closes the upload transport. Returns at once.
  Result<void> Close() override;

 private:
  // Runs a scheduled flush when `generation` is still the pending one (any generation for
  // the final flush).
  netio::Task<void> flush(std::optional<uint64_t> generation);
  netio::Task<Result<void>> write(std::string batch);
  netio::Task<void> Timer(uint64_t generation, std::chrono::milliseconds delay);

  Context ctx_;
  CancelFunc cancel_;
  const Config cfg_;
  const int64_t sc_max_each_post_bytes_;
  const Range sc_min_posts_interval_ms_;
  const std::string session_id_;
  RoundTripperPtr transport_;
  boost::asio::any_io_executor executor_;
  notify::AsyncMutex write_mu_;
  notify::WaitList write_cond_;
  uint64_t seq_ = 0;
  std::string buf_;
  bool timer_pending_ = false;
  uint64_t timer_gen_ = 0;
  std::optional<Error> flush_err_;
};

}  // namespace zelk::xhttp
