// Version 2 connections. During the handshake every byte passes unchanged between client and
// handshake server; the client hashes what it reads (hashReadConn), the server what it writes
// to the client (hashWriteConn), both with an HMAC keyed with the shared password. The client's
// first data record opens with the 8-byte hash code, which proves it to the server. Data then
// travels in application-data records (shadowConn).
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/transport/shadowtls/hmac.h"
#include "kernel/transport/shadowtls/record.h"
#include "kernel/transport/shadowtls/v2_session.h"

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
// hashed until Fallback. The client takes its code when its handshake ends, and the handshake
// server may follow the handshake with records of its own (TLS 1.3 session tickets) that
// reach the client before its code reaches the server: the codes before a few of the latest
// writes are kept for the comparison as well.
class hashWriteConn final : public net::WrappedConn {
 public:
  hashWriteConn(netio::ConnPtr conn, std::string_view password)
      : WrappedConn(std::move(conn)), hmac_(std::make_unique<Hmac>(password)) {}
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }

  static constexpr size_t kEarlierCodes = 8;

  struct Sums {
    std::optional<HashCode> current;  // none after Fallback
    std::vector<HashCode> earlier;    // the codes before the latest hashed writes, newest first
    bool hasContent = false;
  };
  Sums sums() const;
  void Fallback();
  bool FellBack() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<Hmac> hmac_;
  bool has_content_ = false;
  std::deque<HashCode> earlier_;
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
  notify::AsyncMutex write_mu_;

 private:
  netio::Task<Result<void>> writeRecord(std::span<const std::byte> payload);

  size_t read_remaining_ = 0;
  std::array<std::byte, kHeaderLen> read_header_{};
  size_t read_header_offset_ = 0;
};

// The client's data phase: the first write carries the hash code of the handshake; reads
// drop the records of the TLS session (late) that arrive before the ShadowTLS server's
// first record.
class clientConn final : public shadowConn {
 public:
  clientConn(netio::ConnPtr conn, HashCode code, std::unique_ptr<sessionRecords> late = nullptr)
      : shadowConn(std::move(conn)), code_(code), late_(std::move(late)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;

 private:
  std::optional<HashCode> code_;          // cleared by the first write
  std::unique_ptr<sessionRecords> late_;  // dropped at the ShadowTLS server's first record
  recordReader reader_;
  Bytes first_;  // that record while its payload is being read
  size_t first_offset_ = 0;
};

}  // namespace zelk::shadowtls
