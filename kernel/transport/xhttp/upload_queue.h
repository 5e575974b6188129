// The upload side of one server session: posts come in numbered and leave in order, or one
// streamed upload is attached and read after the stored posts. At most maxPackets + 1 posts
// are held; further pushes wait for room.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/xhttp/conn.h"

namespace zelk::xhttp {

struct Packet {
  uint64_t Seq = 0;
  std::string Payload;
  // A whole upload stream (stream-up) instead of a payload, read on its own executor.
  std::shared_ptr<ByteSource> Reader;
  boost::asio::any_io_executor ReaderExecutor;
};

class UploadQueue final : public ByteSource {
 public:
  explicit UploadQueue(int64_t maxPackets) : max_packets_(maxPackets) {}

  netio::Task<Result<void>> Push(Packet p);
  netio::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Result<void> Close() override;

 private:
  std::mutex mu_;
  notify::WaitList cond_pushed_, cond_popped_;
  std::map<uint64_t, std::string> packets_;
  uint64_t next_seq_ = 0;
  std::string buf_;
  size_t buf_at_ = 0;
  bool closed_ = false;
  const int64_t max_packets_;
  std::shared_ptr<ByteSource> reader_;
  boost::asio::any_io_executor reader_executor_;
};

}  // namespace zelk::xhttp
