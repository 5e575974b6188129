/*
 * Wraps a connection and frames a fixed number of opening records in each direction, after which
 * calls go straight to the inner connection. Reading and writing count their records separately,
 * so one direction may already pass through while the other is still padded. Read keeps its
 * position inside the current record between calls, so a caller may take a record in pieces of any
 * size. Both ends have to start wrapping at the same byte of the stream.
 */
#include "kernel/transport/mux/padding.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <openssl/rand.h>

namespace zelk::mux {
namespace {

// The length field has 16 bits, so a longer write is split: 100000 bytes become records of 65535
// and 34465.
constexpr size_t kMaxRecordData = 0xffff;

class PaddingConn final : public netio::Conn {
 public:
  explicit PaddingConn(netio::ConnPtr conn) : conn_(std::move(conn)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    // Loops so that a record without data is passed over instead of being returned as a read of 0
    // bytes. The previous record's padding is skipped only now, so its data was handed out without
    // waiting for that padding.
    while (read_records_ > 0 && data_left_ == 0) {
      if (auto r = co_await SkipPadding(); !r) co_return std::unexpected(r.error());
      std::array<std::byte, 4> h{};
      if (auto r = co_await netio::ReadFull(*conn_, h); !r) co_return std::unexpected(r.error());
      data_left_ = size_t(h[0]) << 8 | size_t(h[1]);
      pad_left_ = size_t(h[2]) << 8 | size_t(h[3]);
      if (pad_left_ > kMaxPadding) co_return Failf("mux: padding of {} bytes too long", pad_left_);
      --read_records_;
    }
    if (data_left_ == 0) {
      // After the last framed record its padding is still on the wire and has to go before raw
      // bytes are passed on.
      if (auto r = co_await SkipPadding(); !r) co_return std::unexpected(r.error());
      co_return co_await conn_->Read(p);
    }
    // Bounded by the record's remaining data: with 4 bytes left, a 10-byte span reads at most 4,
    // so padding does not reach the caller.
    auto n = co_await conn_->Read(p.first(std::min(p.size(), data_left_)));
    if (n) data_left_ -= *n;
    co_return n;
  }

  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (write_records_.load() <= 0) co_return co_await conn_->Write(p);
    size_t done = 0;
    // An empty write still enters the loop once and sends a record with padding only; the break
    // below ends it.
    while (done < p.size() || p.empty()) {
      // Claims one record. The previous values 16 down to 1 are framed; from 0 on, the rest of
      // this write goes out raw, even in the middle of a split.
      if (write_records_.fetch_sub(1) <= 0) {
        auto r = co_await conn_->Write(p.subspan(done));
        if (!r) co_return r;
        co_return p.size();
      }
      size_t n = std::min(p.size() - done, kMaxRecordData);
      uint16_t pad = 0;
      RAND_bytes(reinterpret_cast<unsigned char*>(&pad), sizeof pad);
      // Gives 0 to 512 inclusive. Five data bytes with 300 of padding get the header 00 05 01 2C.
      pad %= kMaxPadding + 1;
      auto b = buf::Buffer::New(4 + n + pad);
      std::array<std::byte, 4> h{std::byte(n >> 8), std::byte(n), std::byte(pad >> 8), std::byte(pad)};
      b.Write(h);
      b.Write(p.subspan(done, n));
      RAND_bytes(reinterpret_cast<unsigned char*>(b.FreeBytes().data()), pad);
      (void)b.Extend(pad);
      if (auto r = co_await conn_->WriteBuffer(std::move(b)); !r) co_return std::unexpected(r.error());
      done += n;
      if (p.empty()) break;
    }
    co_return p.size();
  }

  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (write_records_.load() <= 0) co_return co_await conn_->WriteBuffer(std::move(b));
    auto r = co_await Write(b.Bytes());
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
  }

  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return conn_->SupportsCloseWrite(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  netio::ConnPtr Upstream() const override { return conn_; }
  netio::HandleLease NativeHandle() const override { return conn_->NativeHandle(); }

 private:
  netio::Task<Result<void>> SkipPadding() {
    std::array<std::byte, kMaxPadding> scratch{};
    while (pad_left_ > 0) {
      auto n = co_await conn_->Read(std::span(scratch).first(pad_left_));
      if (!n) co_return std::unexpected(n.error());
      pad_left_ -= *n;
    }
    co_return Result<void>{};
  }

  const netio::ConnPtr conn_;
  int read_records_ = kPaddedRecords;
  size_t data_left_ = 0;
  size_t pad_left_ = 0;
  // Atomic, as writers claim records from it. The reading fields are plain, so two reads must not
  // overlap.
  std::atomic<int> write_records_{kPaddedRecords};
};

}  // namespace

netio::ConnPtr NewPaddingConn(netio::ConnPtr conn) { return std::make_shared<PaddingConn>(std::move(conn)); }

}  // namespace zelk::mux
