// Version 2 connections. During the handshake every byte passes unchanged between client and
// handshake server; the client hashes what it reads (hashReadConn), the server what it writes
// to the client (hashWriteConn), both with an HMAC keyed with the shared password. The client's
// first data record opens with the 8-byte hash code, which proves it to the server. Data then
// travels in application-data records (shadowConn).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/transport/shadowtls/hmac.h"
#include "kernel/transport/shadowtls/record.h"

namespace zelk::shadowtls {

inline constexpr size_t kHashLen = 8;
using HashCode = std::array<uint8_t, kHashLen>;

HashCode HashCodeOf(const Hmac& hmac);

// Client side during the handshake: every byte read is fed into the HMAC.
class hashReadConn final : public net::WrappedConn {
 public:
  hashReadConn(netio::ConnPtr conn, std::string_view password) : WrappedConn(std::move(conn)), hmac_(password) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  HashCode Sum() const { return HashCodeOf(hmac_); }

 private:
  Hmac hmac_;
};

// Server side during the handshake: the handshake server's bytes reach the client through it,
// hashed until Fallback.
class hashWriteConn final : public net::WrappedConn {
 public:
  hashWriteConn(netio::ConnPtr conn, std::string_view password)
      : WrappedConn(std::move(conn)), hmac_(std::make_unique<Hmac>(password)) {}
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }

  struct Sums {
    std::optional<HashCode> current;  // none after Fallback
    std::optional<HashCode> last;     // the code before the latest hashed write
    bool hasContent = false;
  };
  Sums sums() const;
  void Fallback();

 private:
  mutable std::mutex mu_;
  std::unique_ptr<Hmac> hmac_;
  bool hasContent_ = false;
  std::optional<HashCode> lastSum_;
};

// The data phase of both sides: application-data records, read straight into the caller's
// buffer (one record may take several reads, a read never crosses a record).
class shadowConn : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;

 protected:
  netio::Task<Result<size_t>> WriteLocked(std::span<const std::byte> p);
  notify::AsyncMutex writeMu_;

 private:
  netio::Task<Result<void>> writeRecord(std::span<const std::byte> payload);

  size_t readRemaining_ = 0;
  std::array<std::byte, kHeaderLen> readHeader_{};
  size_t readHeaderOffset_ = 0;
};

// The client's data phase: the first write carries the hash code of the handshake.
class clientConn final : public shadowConn {
 public:
  clientConn(netio::ConnPtr conn, std::shared_ptr<hashReadConn> hashConn)
      : shadowConn(std::move(conn)), hashConn_(std::move(hashConn)) {}
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;

 private:
  std::shared_ptr<hashReadConn> hashConn_;  // cleared by the first write
};

}  // namespace zelk::shadowtls
