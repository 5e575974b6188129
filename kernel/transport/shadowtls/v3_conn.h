// Version 3 connections. streamWrapper sits under the client's TLS handshake and checks that
// the handshake server's encrypted records carry the ShadowTLS server's marks (a tag of the
// handshake chain, payload masked), handing the TLS client the records as the handshake server
// sent them. verifiedConn is the data phase of both sides: every application-data record
// carries a 4-byte tag of its direction's chain.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/transport/shadowtls/hmac.h"
#include "kernel/transport/shadowtls/record.h"

namespace zelk::shadowtls {

class streamWrapper final : public net::WrappedConn {
 public:
  streamWrapper(netio::ConnPtr conn, std::string password)
      : WrappedConn(std::move(conn)), password_(std::move(password)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }

  struct Authorization {
    bool isTLS13 = false;
    bool authorized = false;
    Bytes serverRandom;
    std::shared_ptr<Hmac> readHMAC;  // the handshake chain; null before a ServerHello
  };
  Authorization Authorized() const { return {is_tls13_, authorized_, server_random_, read_hmac_}; }

 private:
  size_t TakePending(std::span<std::byte> p);

  std::string password_;
  Bytes pending_;
  size_t pending_offset_ = 0;
  Bytes server_random_;
  std::shared_ptr<Hmac> read_hmac_;
  std::array<uint8_t, 32> read_hmac_key_{};
  bool is_tls13_ = false;
  bool authorized_ = false;
};

class verifiedConn final : public net::WrappedConn {
 public:
  // hmacIgnore (may be null): the client's handshake chain, to drop the handshake server's
  // records that the ShadowTLS server still marked after the client's handshake ended.
  verifiedConn(netio::ConnPtr conn, std::shared_ptr<Hmac> hmacAdd, std::shared_ptr<Hmac> hmacVerify,
               std::shared_ptr<Hmac> hmacIgnore)
      : WrappedConn(std::move(conn)),
        hmac_add_(std::move(hmacAdd)),
        hmac_verify_(std::move(hmacVerify)),
        hmac_ignore_(std::move(hmacIgnore)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;

 private:
  netio::Task<Result<void>> writeRecord(std::span<const std::byte> payload);
  // The alert goes out only when no record is being written, so it never splits one.
  netio::Task<void> Alert();
  netio::Task<Result<size_t>> FailWithAlert(Error err);

  notify::AsyncMutex write_mu_;
  std::shared_ptr<Hmac> hmac_add_;
  std::shared_ptr<Hmac> hmac_verify_;
  std::shared_ptr<Hmac> hmac_ignore_;
  Bytes pending_;
  size_t pending_offset_ = 0;
  recordReader reader_;
};

// True for an application-data record (version 3,3) whose tag is the chain's value after
// its payload; with feed the tag goes into the chain too.
bool verifyApplicationData(std::span<const uint8_t> frame, Hmac& chain, bool feed);

// Writes an alert record of 26 random bytes in one write, ignoring the result.
netio::Task<void> sendAlert(netio::ConnPtr writer);

}  // namespace zelk::shadowtls
