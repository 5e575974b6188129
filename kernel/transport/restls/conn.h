// The data phase of both sides: the inner stream in sealed application-data records shaped
// like those of the TLS session the real site negotiated, their lengths following the record
// script. A client reads past the real site's own late records (session tickets) until the
// first record that opens under the server's key, which proves the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/transport/restls/keys.h"
#include "kernel/transport/restls/script.h"
#include "kernel/transport/shadowtls/record.h"

namespace zelk::restls {

// Inner plaintext of a record: the data length, the data, zero padding.
inline constexpr size_t kLengthFieldLen = 2;
inline constexpr size_t kMaxInnerLen = 16384;
inline constexpr size_t kMaxRecordLen = 16384 + 256;
// Records of the real site a client passes over before the server's first one.
inline constexpr int kMaxSkippedRecords = 8;

// Bytes of explicit nonce in front of the ciphertext: 8 for the TLS 1.2 AES-GCM suites.
size_t ExplicitNonceLen(const TrafficKeys& keys);

// Opens one whole record (header included) in place; the data it carried. Errors: "restls:
// bad record length %d", "restls: record out of sequence", "restls: record authentication
// failed", "restls: bad record: data length %d exceeds %d".
Result<std::span<uint8_t>> OpenRecord(tls::RecordCipher& cipher, std::span<uint8_t> record, size_t explicitNonce);

struct WriterSettings {
  std::shared_ptr<const Script> script;
  size_t minRecordLen = 0;  // unscripted records are padded up to this length
};

class Restls final : public net::WrappedConn {
 public:
  // A client's connection: nothing read or written yet. `socket`, when set, is the connection
  // below `transport` that takes CloseWrite (a transport that only puts read bytes in front of
  // the socket may not pass it on).
  static Result<std::shared_ptr<Restls>> Client(netio::ConnPtr transport, std::shared_ptr<const TrafficKeys> keys,
                                                WriterSettings writer, netio::ConnPtr socket = nullptr);
  // A server's connection after the client's first record opened under `reader`; `first` is
  // that record's data.
  static Result<std::shared_ptr<Restls>> Server(netio::ConnPtr transport, std::shared_ptr<const TrafficKeys> keys,
                                                WriterSettings writer, std::unique_ptr<tls::RecordCipher> reader,
                                                std::vector<uint8_t> first);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // Half-closes the socket: records end at record boundaries, so the peer reads every record
  // written before, then the end of the stream.
  Result<void> CloseWrite() override { return socket_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return socket_->SupportsCloseWrite(); }

  // The server's first record, before any data: the client's proof that it reached a server
  // of the password.
  netio::Task<Result<void>> WriteOpening();

 private:
  Restls(netio::ConnPtr transport, std::shared_ptr<const TrafficKeys> keys, bool client, WriterSettings settings,
         std::unique_ptr<tls::RecordCipher> sealer);

  // Seals data into records (at least one record with `atLeastOne`) and sends them.
  netio::Task<Result<void>> writeRecords(std::span<const uint8_t> data, bool atLeastOne);
  // Opens the record in place; its data then stands in pending_.
  Result<void> openIntoPending(tls::RecordCipher& cipher, shadowtls::Bytes& record);
  netio::Task<Result<void>> nextRecord();

  std::shared_ptr<const TrafficKeys> keys_;
  netio::ConnPtr socket_;
  bool client_;
  size_t explicit_nonce_;  // bytes of explicit nonce in front of the ciphertext

  notify::AsyncMutex write_mu_;
  std::unique_ptr<tls::RecordCipher> writer_;
  RecordShaper shaper_;
  size_t min_record_len_;
  bool wrote_ = false;

  std::unique_ptr<tls::RecordCipher> reader_;  // null on a client until the server proved itself
  int skipped_ = 0;
  shadowtls::recordReader records_;
  shadowtls::Bytes pending_;
  size_t pending_at_ = 0, pending_end_ = 0;
  std::optional<Error> read_err_;
};

}  // namespace zelk::restls
