// The peekable buffered connection through which every inbound stream is sniffed. Reads
// see the buffered bytes first, then the wrapped connection's stream; Peek, Discard and the
// buffer-editing operations work on that sequence. Writes, Close, addresses and deadlines
// go straight to the wrapped connection (so a deadline set here wakes a pending peek). The
// wrapper drops out of the copy loop's path once it holds no bytes (ReaderReplaceable,
// ReadCached). Not safe for concurrent readers.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::net {

template <class T>
using Task = netio::Task<T>;

// Bytes with the error that stopped the read, if any: a peek that ran into a deadline or the
// end of the stream still shows what had arrived.
struct PeekResult {
  std::span<const std::byte> bytes;  // valid until the next read or edit of the reader
  std::optional<Error> error;
};

struct DiscardResult {
  size_t discarded = 0;
  std::optional<Error> error;
};

// A read-ahead reader over a connection: bytes from index r to w of its buffer are buffered
// and unread; the last byte read is kept so that one ReadByte or Read can be undone.
class BufferedReader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedReader(netio::ConnPtr src, size_t size = kDefaultSize);
  // A reader whose buffer already holds `read_ahead` (bytes taken from src before).
  BufferedReader(netio::ConnPtr src, std::span<const std::byte> read_ahead, size_t size = kDefaultSize);

  size_t Buffered() const { return w_ - r_; }
  // The buffered bytes (valid until the next read or edit) and dropping them, without I/O.
  std::span<const std::byte> BufferedBytes() const { return std::span(buf_).subspan(r_, w_ - r_); }
  void DropBuffered() {
    r_ = w_;
    ForgetUndo();
  }
  // The buffer's length.
  size_t Size() const { return buf_.size(); }

  // The next n bytes, not consumed. n above Size() fails with ErrBufferFull() at once.
  Task<PeekResult> Peek(size_t n);
  // Skips n bytes: buffered ones first, then read and dropped.
  Task<DiscardResult> Discard(size_t n);
  Task<Result<size_t>> Read(std::span<std::byte> p);
  Task<Result<std::byte>> ReadByte();
  // Undoes the last byte read; "bufio: invalid use of UnreadByte" when there is none.
  Result<void> UnreadByte();

  // Makes the buffer at least n bytes long (the next power of two).
  void Grow(size_t n);
  // Appends data behind the buffered bytes (growing the buffer when needed). Always true.
  bool AppendData(std::span<const std::byte> data);
  // Puts data in front of the buffered bytes, so it is read next.
  void PrependData(std::span<const std::byte> data);

 private:
  Task<void> Fill();
  std::optional<Error> TakeErr() { return std::exchange(err_, std::nullopt); }
  void Regrow(size_t need, std::span<const std::byte> front);
  void ForgetUndo() {
    last_byte_ = -1;
    last_rune_size_ = -1;
  }

  netio::ConnPtr src_;
  std::vector<std::byte> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  int last_byte_ = -1;
  int last_rune_size_ = -1;
  std::optional<Error> err_;  // the error of the last fill, not delivered yet
};

Error ErrInvalidUnreadByte();  // "bufio: invalid use of UnreadByte"

class BufferedConn final : public netio::Conn {
 public:
  BufferedConn(std::shared_ptr<BufferedReader> reader, netio::ConnPtr conn, bool peeked);

  // The buffered reader; nullptr once ReadCached has detached it.
  std::shared_ptr<BufferedReader> Reader() const { return r_; }

  Task<PeekResult> Peek(size_t n);
  bool Peeked() const { return peeked_.load(); }
  void ResetPeeked() { peeked_.store(false); }
  Task<DiscardResult> Discard(size_t n);
  Task<Result<std::byte>> ReadByte();
  Result<void> UnreadByte();
  size_t Buffered() const { return r_ ? r_->Buffered() : 0; }
  void Grow(size_t n);
  bool AppendData(std::span<const std::byte> data);
  void PrependData(std::span<const std::byte> data);

  Task<Result<size_t>> Read(std::span<std::byte> p) override;
  // Buffered bytes first (one fill of b's free room, no read of the wrapped connection).
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  netio::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }
  // All buffered bytes as an unmanaged buffer of exactly their size; with none buffered,
  // detaches the reader (reads then go to the wrapped connection) and returns nothing.
  std::optional<buf::Buffer> ReadCached() override;

 private:
  // A detached reader is only brought back by an explicit peek or edit.
  BufferedReader& Attached();

  std::shared_ptr<BufferedReader> r_;
  netio::ConnPtr conn_;
  std::atomic<bool> peeked_;
};

using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// The same object for a BufferedConn (no second buffer); otherwise a 4,096-byte reader over
// conn.
BufferedConnPtr NewBufferedConn(netio::ConnPtr conn);

// A connection that first yields what `reader` holds: conn itself when the reader is absent
// or empty, or when conn is the BufferedConn of that reader; else a BufferedConn over the
// reader (reporting Peeked()). For code that read a handshake through a reader of its own.
netio::ConnPtr WarpConnWithBioReader(netio::ConnPtr conn, std::shared_ptr<BufferedReader> reader);
// The same for bytes already read ahead from conn (an HTTP parser's leftover bytes).
netio::ConnPtr WarpConnWithBioReader(netio::ConnPtr conn, std::span<const std::byte> read_ahead);

}  // namespace zelk::net
