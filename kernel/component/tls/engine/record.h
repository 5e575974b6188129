// The record layer shared by client and server: reads records from the transport into one
// pooled buffer and opens them in place, seals outgoing records in place, and reassembles
// handshake messages that span records. Reading and writing sides are independent, so one
// reader and one writer may run at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/tls/engine/constants.h"
#include "kernel/component/tls/engine/crypto.h"
#include "kernel/component/tls/engine/wire.h"

namespace zelk::tls {

inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kRecordHeader = 5;
// Largest handshake message accepted (certificate chains included).
inline constexpr size_t kMaxHandshakeMessage = 256 * 1024;
// The record layer's read buffer: room for several full records, so a bulk reader takes a few
// per read and rarely moves a partial one (the pool's largest class); a bulk reader makes it
// take up to the largest.
inline constexpr size_t kReadBufferSize = 64 * 1024;
inline constexpr size_t kMaxReadRoom = 256 * 1024 + 4096;

// The alert's name as errors show it ("bad_record_mac"); empty for a code without a name.
std::string_view AlertName(Alert alert);

struct Record {
  ContentType type = ContentType::kHandshake;
  std::span<uint8_t> data;  // valid until the next read
};

class QuicHandshakeIO;
enum class QuicLevel : uint8_t;

class RecordLayer {
 public:
  explicit RecordLayer(netio::ConnPtr raw);
  // QUIC mode: handshake messages go to and come from the connection's CRYPTO streams, and
  // secrets go to the connection (quic.h). There is no raw connection then.
  explicit RecordLayer(std::shared_ptr<QuicHandshakeIO> quic);
  ~RecordLayer();
  bool IsQuic() const { return quic_ != nullptr; }

  netio::Conn& Raw() { return *raw_; }
  const netio::ConnPtr& RawPtr() const { return raw_; }

  // Hands bytes already read from the transport (a ClientHello peeked by a caller) to the reader.
  Result<void> Prepend(ByteView bytes);

  // The next record, opened. Alerts become errors ("remote error: tls: <alert>", or EOF for a
  // close_notify); TLS 1.3 padding is stripped and the inner type restored.
  netio::Task<Result<Record>> ReadRecord();
  // The same for a record already whole in the buffer (WholeRecordBuffered), without a read
  // of the transport or a suspension: a bulk reader takes a run of small records so.
  Result<Record> ReadBufferedRecord();
  // The next handshake message with its header. ChangeCipherSpec records are skipped while
  // ignore_ccs is set; any other record type is an unexpected message.
  netio::Task<Result<Bytes>> ReadHandshake();
  // True when handshake bytes are buffered beyond the last message read (must be false when
  // the read keys change).
  // A TLS 1.2 ChangeCipherSpec, which must come next.
  netio::Task<Result<void>> ReadChangeCipherSpec();
  bool HandshakePending() const { return !hs_.empty(); }
  // Handshake messages that arrive after the handshake (tickets, key updates) as the
  // application reader meets them.
  Result<std::optional<Bytes>> TakeHandshakeMessage(ByteView fragment);

  // Queues a record (sealed if a write cipher is set); Flush sends everything queued and
  // releases the scratch region it was sealed in, so a connection between writes holds none.
  Result<void> Queue(ContentType type, ByteView data);
  netio::Task<Result<void>> Flush();
  // Seals the plaintext into records and writes them, four records a write.
  netio::Task<Result<void>> WriteApplicationData(ByteView data);
  // The capacity of the write scratch the layer holds (for tests).
  size_t WriteScratchForTesting() const { return out_.Cap(); }
  // Sends an alert at once (best effort); a fatal alert makes later writes fail.
  netio::Task<void> SendAlert(Alert alert);

  // Transport bytes read beyond the last record given out and not yet opened; TakeUnprocessed
  // moves up to p.size() of them into p (a layer above that leaves TLS takes them over), the
  // last record's bytes staying in place.
  size_t UnprocessedLen() const { return in_.Len() - consumed_; }
  // True when the next record is whole among those bytes, so ReadRecord reads nothing more.
  bool WholeRecordBuffered() const;
  // With every byte read used (the last record's data no longer needed), gives the read
  // buffer back to the pool; the next read takes a fresh one. An idle connection holds none.
  void ReleaseIdleBuffer();
  // The room the next reads of the transport may fill: a bulk reader that asks for more
  // plaintext than the default buffer holds gets records for all of it from one read (at most
  // kMaxReadRoom, at least the default).
  void SetReadRoom(size_t n);
  size_t TakeUnprocessed(std::span<std::byte> p);

  // The alert a failed read calls for (none after a transport failure or the peer's alert).
  std::optional<Alert> ReadAlert() const { return read_alert_; }

  void SetReadCipher(std::unique_ptr<RecordCipher> c) { read_ = std::move(c); }
  void SetWriteCipher(std::unique_ptr<RecordCipher> c) { write_ = std::move(c); }
  // The next TLS 1.3 traffic secret of a direction: a record cipher, or in QUIC mode the keys
  // of the next encryption level (Handshake, then Application) handed to the connection.
  Result<void> InstallReadSecret(const SuiteInfo& suite, ByteView secret);
  Result<void> InstallWriteSecret(const SuiteInfo& suite, ByteView secret);
  // QUIC mode: the 0-RTT secret, which leaves the levels as they are.
  Result<void> InstallEarlySecret(bool read, const SuiteInfo& suite, ByteView secret);
  bool Encrypting() const { return write_ != nullptr; }
  // Version written in the record headers of the first ClientHello (0x0301) and later (0x0303).
  void SetRecordVersion(uint16_t v) { record_version_ = v; }
  void SetIgnoreChangeCipherSpec(bool on) { ignore_ccs_ = on; }
  // Largest plaintext per outgoing record (record_size_limit); 16,384 by default.
  void SetMaxFragment(size_t n) { max_fragment_ = n; }

 private:
  netio::Task<Result<void>> Fill(size_t need);
  Result<Record> Open(size_t body_len);
  // ReadRecord's steps: the last record's bytes leave the buffer, the next header (which
  // must be buffered) is checked for its body's length, the whole record is opened.
  void DropConsumed();
  Result<size_t> CheckHeader();
  Result<Record> TakeRecord(size_t body_len);
  Error ReadFailure(Alert alert, std::string message);

  netio::ConnPtr raw_;
  buf::Buffer in_;
  size_t consumed_ = 0;  // bytes of in_ given out by the last ReadRecord
  size_t read_room_ = kReadBufferSize;  // the capacity of a fresh in_
  std::unique_ptr<RecordCipher> read_;
  std::unique_ptr<RecordCipher> write_;
  Bytes hs_;   // handshake bytes not yet returned as a message
  // Room for `n` more bytes of sealed records in out_ (a larger pooled region when needed).
  void ReserveOut(size_t n);
  // Flush, keeping out_'s region for more records when `keep` is set.
  netio::Task<Result<void>> WriteOut(bool keep);

  buf::Buffer out_;  // sealed records waiting for Flush
  uint16_t record_version_ = kVersionTLS12;
  bool ignore_ccs_ = false;
  bool write_failed_ = false;
  std::optional<Alert> read_alert_;
  size_t max_fragment_ = kMaxPlaintext;
  std::shared_ptr<QuicHandshakeIO> quic_;
  QuicLevel quic_read_level_{};
  QuicLevel quic_write_level_{};
};

}  // namespace zelk::tls
