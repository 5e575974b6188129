// The client side of one mekya session: the datagram carrier of one mKCP conversation. mKCP's
// datagrams queue here and leave in the bodies of POST requests that all carry the session's
// id; the datagrams in the response bodies queue for mKCP's reads. A request leaves on a timer
// also when there is nothing to send, so that the server always holds a response open.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/context/context.h"
#include "kernel/component/httputils/httputils.h"
#include "kernel/transport/mekya/config.h"
#include "kernel/transport/mekya/deadlines.h"
#include "kernel/transport/mekya/queue.h"
#include "kernel/transport/xhttp/transport.h"

namespace zelk::mekya {

inline constexpr std::string_view kSessionHeader = "X-Session-ID";
inline constexpr size_t kSessionQueue = 256;
// An idle session polls at most this often: a shorter (or zero) interval would start
// requests without pause.
inline constexpr std::chrono::milliseconds kMinPollingInterval{10};
// Requests of a session still waiting for their response to begin. A server that falls behind
// would otherwise get a new request every polling interval on top of those it has not answered,
// until the backlog starves every session on the connection. Responses that stream do not count:
// a server may hold them open.
inline constexpr size_t kMaxUnansweredRequests = 8;

// The header value of a session id: URL-safe base64 without padding.
std::string SessionIDText(std::span<const std::byte> id);

class requestClientSession final : public netio::Conn {
 public:
  // A fresh random id; the request loop starts on ex.
  static std::shared_ptr<requestClientSession> New(const Context& parent, xhttp::RoundTripperPtr rt, xhttp::URL url,
                                                   const Config& cfg, boost::asio::any_io_executor ex);
  ~requestClientSession() override;

  // One datagram to send; waits while the queue is full.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // One datagram received, cut to p.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  // Ends the session (its requests with it); no error.
  Result<void> Close() override;
  // Those of the connection the latest request went out on; absent before the first.
  netio::Addr LocalAddr() const override { return addr_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return addr_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return deadlines_.SetRead(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return deadlines_.SetWrite(t); }

  const std::string& IDText() const { return id_text_; }
  bool AddrRecorded() const { return addr_->RemoteAddr().network.size() > 0; }

 private:
  requestClientSession(const Context& parent, xhttp::RoundTripperPtr rt, xhttp::URL url, const Config& cfg);
  static netio::Task<void> keepRunning(std::shared_ptr<requestClientSession> self);
  // Collects one body and starts its request; false once the session ended.
  netio::Task<bool> runOnce(const boost::asio::any_io_executor& ex);
  // Appends the datagram, or carries it to the next request when the body would grow past
  // maxRequestSize (a datagram alone in a body is always sent). False when the body is done.
  bool writePacket(std::string& body, buf::Buffer& datagram);
  static netio::Task<void> roundTrip(std::shared_ptr<requestClientSession> self, std::string body);

  Context ctx_;
  CancelFunc cancel_;
  std::array<std::byte, 16> session_id_{};
  std::string id_text_;
  const xhttp::RoundTripperPtr rt_;
  const xhttp::URL url_;
  const std::chrono::milliseconds current_polling_interval_;
  const int max_request_size_;
  const std::chrono::milliseconds max_write_delay_;
  WaitQueue<buf::Buffer> writer_chan_{kSessionQueue};
  WaitQueue<buf::Buffer> reader_chan_{kSessionQueue};
  WaitQueue<char> unanswered_{kMaxUnansweredRequests};  // one item per request without a response yet
  std::optional<buf::Buffer> next_write_;  // the request loop's alone
  pipeDeadlines deadlines_;
  const std::shared_ptr<httputils::NetAddr> addr_ = std::make_shared<httputils::NetAddr>();
};

}  // namespace zelk::mekya
