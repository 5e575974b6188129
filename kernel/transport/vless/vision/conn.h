// The Vision flow of VLESS ("xtls-rprx-vision"), used by both the client and the server. It
// runs on a VLESS stream carried by an outer TLS 1.3 (or VLESS encryption) layer. While the
// proxied traffic may be TLS its first packets travel in padded frames; once the inner TLS 1.3
// reaches application data with a suite that allows it, a frame with command 2 tells the peer
// that from now on this direction's bytes go straight over the raw transport beneath the outer
// layer (netConn), so encrypted data is not encrypted twice and the relay may copy socket to
// socket. Command 1 instead ends the framing inside the VLESS stream.
//
// One task reads and another writes; each side owns its fields, the detection state shared
// by both is kept under a lock that is never held across an await.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "kernel/common/netio/conn.h"
#include "kernel/common/netio/secure_layer.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/transport/vless/vision/filter.h"
#include "kernel/transport/vless/vision/padding.h"

namespace zelk::vision {

class Conn final : public netio::Conn {
 public:
  // Use NewConn.
  Conn(netio::ConnPtr conn, netio::ConnPtr net_conn, std::shared_ptr<netio::SecureLayer> layer, utils::UUID user);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;

  // Inspects one packet (both directions share the detection state).
  int FilterTLS(std::span<const std::byte> packet);
  TrafficState Traffic() const;

  // Room a writer above leaves around the payload of a buffer handed to WriteBuffer.
  size_t FrontHeadroom() const;
  size_t RearHeadroom() const { return kRearHeadroom; }
  bool NeedHandshake() const override { return !uuid_sent_.load(std::memory_order_acquire); }
  bool NeedAdditionalReadDeadline() const { return true; }

  netio::ConnPtr Upstream() const override;
  bool ReaderPossiblyReplaceable() const { return read_process_.load(std::memory_order_acquire); }
  bool ReaderReplaceable() const override;
  bool WriterPossiblyReplaceable() const { return write_filter_.load(std::memory_order_acquire); }
  bool WriterReplaceable() const override { return write_direct_.load(std::memory_order_acquire); }

  // Closes netConn once a direction went direct, otherwise the VLESS stream.
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  netio::Task<Result<size_t>> ReadFramed(std::span<std::byte> p);
  netio::Task<Result<void>> ReadHeader();
  netio::Task<Result<void>> SkipPadding();
  // Command 2 arrived: hands over what the outer layer still holds, then reads netConn.
  size_t DrainOuterLayer(std::span<std::byte> p);
  netio::Task<Result<void>> WriteFramed(buf::Buffer b);
  bool ReadDirect() const;

  const netio::ConnPtr conn_;                        // the VLESS stream
  const netio::ConnPtr net_conn_;                    // the raw transport beneath the outer layer
  const std::shared_ptr<netio::SecureLayer> layer_;  // the outer layer, for its held bytes
  const utils::UUID user_;

  mutable std::mutex traffic_mu_;
  TrafficState traffic_;

  // Reading side.
  netio::ConnPtr reader_;
  buf::Buffer remaining_buffer_;
  size_t remaining_content_ = 0;
  size_t remaining_padding_ = 0;
  std::atomic<bool> read_process_{true};
  std::atomic<bool> read_filter_uuid_{true};
  std::atomic<uint8_t> read_last_command_{CommandPaddingContinue};
  bool input_done_ = false;
  bool raw_input_done_ = false;

  // Writing side.
  netio::ConnPtr writer_;
  std::atomic<bool> write_filter_{true};
  std::atomic<bool> write_direct_{false};
  std::optional<utils::UUID> write_once_user_;
  std::atomic<bool> uuid_sent_{false};
};

// conn is the VLESS stream, net_conn the connection beneath VLESS (the outer layer, TLS or
// the VLESS encryption records, possibly under transparent wrappers). Fails with "failed to use vision, maybe \"tls\"
// is not enable and \"encryption\" is empty" without a supported outer layer, and with "XTLS Vision based on TLS 1.3
// outer connection" when the outer TLS settled another version.
Result<std::shared_ptr<Conn>> NewConn(netio::ConnPtr conn, netio::ConnPtr net_conn, utils::UUID user);

}  // namespace zelk::vision
