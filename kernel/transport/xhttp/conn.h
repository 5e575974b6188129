// The XHTTP connection handed to the VLESS layer (client) or to the inbound's connection
// handler (server): reads come from a byte source (the download reply, the upload queue),
// writes go to a byte sink (the request-body pipe, the post batcher, the streamed reply).
// A passed deadline closes the whole connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/component/httputils/httputils.h"

namespace zelk::xhttp {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual netio::Task<Result<size_t>> Read(std::span<std::byte> p) = 0;
  virtual Result<void> Close() = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual netio::Task<Result<size_t>> Write(std::span<const std::byte> p) = 0;
  virtual Result<void> Close() = 0;
};

// A connection as a source or a sink.
std::shared_ptr<ByteSource> SourceOf(netio::ConnPtr conn);
std::shared_ptr<ByteSink> SinkOf(netio::ConnPtr conn);

// A source that becomes known later (the reply of a request still under way): reads wait
// for it; a request that failed leaves its error instead.
class WaitReadCloser final : public ByteSource {
 public:
  WaitReadCloser();
  void Set(netio::ConnPtr rc) { setup(std::move(rc), std::nullopt); }
  void CloseWithError(Error err) { setup(nullptr, std::move(err)); }
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  Result<void> Close() override;
  // Closed once the source or the error is known.
  const std::shared_ptr<notify::Signal>& Ready() const { return wait_; }

 private:
  void setup(netio::ConnPtr rc, std::optional<Error> err);
  std::shared_ptr<notify::Signal> wait_;
  std::mutex mu_;
  bool set_ = false;
  netio::ConnPtr rc_;
  std::optional<Error> err_;
};

class Conn final : public netio::Conn {
 public:
  Conn(std::shared_ptr<ByteSink> writer, std::shared_ptr<ByteSource> reader, std::function<void()> onClose,
       std::shared_ptr<httputils::NetAddr> addr);
  ~Conn() override;

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return reader_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return writer_->Write(p); }
  // Closes the writer, then the reader, then runs the close hook; the two errors joined.
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return addr_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return addr_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return SetDeadline(t); }

  const std::shared_ptr<httputils::NetAddr>& NetAddr() const { return addr_; }

 private:
  std::shared_ptr<ByteSink> writer_;
  std::shared_ptr<ByteSource> reader_;
  std::function<void()> on_close_;
  std::shared_ptr<httputils::NetAddr> addr_;
  std::mutex mu_;
  bool closed_ = false;
  std::optional<Error> close_result_;
  TimerHandle deadline_;
};

}  // namespace zelk::xhttp

namespace zelk::xhttp {
// Both errors, their texts on two lines.
inline Error JoinErrors(const Error& a, const Error& b) {
  return Error::Wrap(a.Message() + "\n" + b.Message(), std::vector<Error>{a, b});
}
}  // namespace zelk::xhttp
