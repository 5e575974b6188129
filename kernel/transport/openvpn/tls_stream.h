// TLS over the reliable control channel: an OpenSSL client on memory buffers whose records
// leave as P_CONTROL_V1 messages of at most 1,100 bytes (after any waiting acknowledgements)
// and whose input is the payloads of the server's P_CONTROL_V1 messages in order. The
// server's certificate must chain to the configured CA with server authentication; its name
// is not compared. One epoch per TLS session: the first handshake and each renegotiation.
// Its deadlines are the control channel's. Used by one task at a time.
#pragma once

#include <memory>

#include "kernel/transport/openvpn/config.h"
#include "kernel/transport/openvpn/control.h"
#include "kernel/transport/openvpn/push_read.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace zelk::transport::openvpn {

inline constexpr size_t kControlChunk = 1100;

class TLSStream final : public ControlMessageConn {
 public:
  // "parse openvpn ca certificate", "parse client certificate/key: %w".
  static Result<std::unique_ptr<TLSStream>> New(const ClientConfig& config, std::shared_ptr<ControlChannel> channel);
  ~TLSStream() override;

  // "openvpn tls handshake: %w".
  Task<Result<void>> Handshake(Context ctx);
  Task<Result<void>> Write(Context ctx, std::span<const uint8_t> data);
  // The next plaintext bytes; waits for them under ctx.
  Task<Result<Bytes>> Read(Context ctx) override;
  void SetDeadline(TimePoint t) override { channel_->SetDeadline(t); }
  void SetReadDeadline(TimePoint t) override { channel_->SetReadDeadline(t); }
  // Record bytes that the channel handed over outside a read, read before new packets.
  void Feed(std::span<const uint8_t> record);

 private:
  TLSStream() = default;
  Task<Result<void>> flush(Context ctx);
  Task<Result<void>> pull(Context ctx);
  Error lastError(std::string_view fallback);

  std::shared_ptr<ControlChannel> channel_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bio_st* in_ = nullptr;   // owned by ssl_
  bio_st* out_ = nullptr;  // owned by ssl_
  std::string verify_error_;
};

}  // namespace zelk::transport::openvpn
