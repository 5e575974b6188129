// The session behind Session, shared by dialled and accepted sessions.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/kcp/fec.h"
#include "kernel/transport/kcp/kcp.h"
#include "kernel/transport/kcp/outbox.h"
#include "kernel/transport/kcp/session.h"

namespace zelk::kcp {

class SessionImpl final : public Session {
 public:
  // owns_socket: a client session, which reads the socket and closes it with itself.
  SessionImpl(std::shared_ptr<Outbox> outbox, netio::Addr remote, uint32_t conv, PacketFormat format, bool owns_socket);
  ~SessionImpl() override;
  void Start(boost::asio::any_io_executor executor);
  // Called when the session ends (the listener forgets it).
  void OnClose(std::function<void()> f) { on_close_ = std::move(f); }

  // A packet from the peer, already opened by the cipher (from the FEC header or the
  // first segment on).
  void InputOpened(std::span<const std::byte> packet);
  // Ends the session with a socket error.
  void Fail(Error e);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return outbox_->Socket()->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;

  void SetStreamMode(bool) override {}  // the engine is always in stream mode
  void SetWriteDelay(bool delay) override;
  void SetNoDelay(int nodelay, int interval, int resend, int nc) override;
  void SetWindowSize(int snd, int rcv) override;
  bool SetMtu(int mtu) override;
  void SetACKNoDelay(bool on) override;
  void SetRateLimit(uint32_t bytes_per_second) override { outbox_->SetRateLimit(bytes_per_second); }
  Result<void> SetDSCP(int dscp) override { return SetSocketDSCP(*outbox_->Socket(), dscp); }
  Result<void> SetReadBuffer(int bytes) override { return SetSocketBuffer(*outbox_->Socket(), true, bytes); }
  Result<void> SetWriteBuffer(int bytes) override { return SetSocketBuffer(*outbox_->Socket(), false, bytes); }
  uint32_t Conv() const override { return kcp_.Conv(); }

 private:
  void OutputLocked(buf::Buffer packet);
  void SealLocked(buf::Buffer packet);
  void WakeLocked();
  void End(std::optional<Error> e);
  netio::Task<void> UpdateLoop();
  netio::Task<void> ReadLoop();
  static netio::Task<int> WaitWithDeadline(std::shared_ptr<notify::Waker> w, std::shared_ptr<notify::Signal> deadline);

  const std::shared_ptr<Outbox> outbox_;
  const netio::Addr remote_;
  const PacketFormat format_;
  const bool owns_socket_;
  const size_t header_;   // cipher header and FEC header in front of the segments
  const size_t trailer_;  // cipher trailer behind them
  std::function<void()> on_close_;

  mutable std::mutex mu_;
  Kcp kcp_;
  std::optional<FecEncoder> fec_encoder_;
  std::optional<FecDecoder> fec_decoder_;
  bool write_delay_ = false;
  bool ack_nodelay_ = false;
  bool closed_ = false;
  std::optional<Error> error_;
  notify::WaitList readers_;
  notify::WaitList writers_;
  deadline::PipeDeadline read_deadline_;
  deadline::PipeDeadline write_deadline_;
  const std::shared_ptr<notify::Signal> ended_ = notify::Signal::Make();
};

}  // namespace zelk::kcp
