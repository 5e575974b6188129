// The hidden connection: a byte stream carried as TLS application-data records of its own
// among the carrier's records that a mirrorConn relays. Writes seal the bytes (AES-128-GCM
// under keys of the primary key and the carrier's randoms) and queue them into the peer's
// direction; the mirror's inbound hook offers every record of the peer's direction, and the
// records that open are removed from the stream and delivered to readers. Also here: the
// sequence watermark, the delay of the first write, and the enrollment removal.
//
// One reader and one writer may run at once; Close and the deadline setters may come from
// any thread. Reads and writes fail with the error of the scope that ended (the connection's
// own or the mirror's), "i/o timeout" at a deadline.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "kernel/common/context/context.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/mekya/queue.h"
#include "kernel/transport/tlsmirror/mirror.h"

namespace zelk::tlsmirror {

class Conn final : public netio::Conn {
 public:
  static constexpr size_t kReadQueueCapacity = 32;

  // The hooks are not installed here: the creator wires handleInboundRecord and
  // handleOutboundRecordTx into the mirror. Fails with the error of the first-write delay.
  static Result<std::shared_ptr<Conn>> newHiddenConn(const Context& parent, std::shared_ptr<mirrorConn> mirror,
                                                     Bytes primaryKey, bool isServer, Config config);
  ~Conn() override;

  // The mirror's inbound hook for the peer's direction: consumed when the record opened.
  static netio::Task<Result<bool>> handleInboundRecord(std::weak_ptr<Conn> weak, record* rec);
  // The mirror's transmit hook for the own direction; never consumes.
  Result<bool> handleOutboundRecordTx(record& rec);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // Ends the connection at once; the mirror ends once the hidden records already queued
  // have gone out (see mirrorConn::CloseAfterDrain).
  Result<void> Close() override;
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;

  const Context& ctx() const { return ctx_; }
  const std::shared_ptr<mirrorConn>& mirror() const { return mirror_; }
  const Config& config() const { return config_; }
  ByteView primaryKey() const { return primary_key_; }
  // Run at Close (the client's traffic generator recall).
  void setRecallTrafficGenerator(std::function<void()> recall);
  // Stores the removal of this connection's enrollment, or runs it at once when removal has
  // already happened.
  void setEnrollmentRemove(std::function<void()> remove);
  // Runs the stored removal once.
  void removeEnrollment();

 private:
  Conn() = default;
  Result<void> ensureCryptoLocked(std::array<uint8_t, 2> version);
  void applySequenceWatermarkRx(record& rec);
  Direction own() const { return is_server_ ? Direction::kS2C : Direction::kC2S; }
  std::string_view sendLabel() const;
  std::string_view receiveLabel() const;
  // The error for a wait that ended at index 1 (deadline), 2 (mirror) or 3 (connection).
  Error waitError(int index) const;
  netio::Task<Result<void>> waitWriteReady(std::shared_ptr<notify::Signal> deadline);

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<notify::Signal> ctx_done_ = notify::Signal::Make();
  std::shared_ptr<mirrorConn> mirror_;
  Bytes primary_key_;
  bool is_server_ = false;
  Config config_;

  std::mutex mu_;  // encryptor_, decryptor_, protocol_version_
  std::unique_ptr<encryptor> encryptor_;
  std::unique_ptr<decryptor> decryptor_;
  std::array<uint8_t, 2> protocol_version_{};

  notify::AsyncMutex read_mu_, write_mu_;
  bool first_write_ = true;  // under write_mu_
  int64_t first_write_delay_ = 0;
  std::unique_ptr<KeyStream> watermark_tx_;  // the own direction's writer only
  std::unique_ptr<KeyStream> watermark_rx_;  // the peer direction's worker only
  mekya::WaitQueue<buf::Buffer> read_ch_{kReadQueueCapacity};
  buf::Buffer read_buffer_;  // under read_mu_

  std::mutex enrollment_mu_;
  std::function<void()> recall_traffic_generator_, enrollment_remove_;
  bool enrollment_removed_ = false;

  deadline::PipeDeadline read_deadline_, write_deadline_;
};

Error ErrInvalidRecordOverhead();  // "tlsmirror: invalid tls record overhead"

}  // namespace zelk::tlsmirror
