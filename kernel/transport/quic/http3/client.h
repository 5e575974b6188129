// An HTTP/3 client (RFC 9114) over a QUIC connection of the kernel's stack: requests on
// bidirectional streams, the control streams and SETTINGS of both sides, extended CONNECT
// (RFC 9220) and HTTP datagrams bound to a request stream (RFC 9297). Field sections use
// QPACK without a dynamic table (qpack/qpack.h).
//
// Like the connection beneath it, the client is used from the connection's strand.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/http3/frame.h"
#include "kernel/transport/quic/qpack/qpack.h"

namespace zelk::quic::http3 {

struct ClientOptions {
  // Offer HTTP datagrams (the QUIC connection must take RFC 9221 datagrams too).
  bool enable_datagrams = false;
  // Largest field section accepted from the server.
  uint64_t max_field_section_size = 64 * 1024;
  // Further SETTINGS of a service's own (identifier, value).
  std::vector<std::pair<uint64_t, uint64_t>> extra_settings;
};

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  // Extended CONNECT: the :protocol pseudo-header (method CONNECT), e.g. "connect-udp".
  std::string protocol;
  std::vector<qpack::Field> headers;
};

struct Response {
  int status = 0;
  std::vector<qpack::Field> headers;
};

class ClientState;

class RequestStream {
 public:
  RequestStream(std::shared_ptr<ClientState> client, std::shared_ptr<Stream> stream);
  ~RequestStream();

  uint64_t StreamId() const;
  // The final response head (informational 1xx responses are skipped).
  netio::Task<Result<Response>> ReadResponse();
  // Body bytes from DATA frames; ErrEOF() at the end of the response.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p);
  // A DATA frame with p.
  netio::Task<Result<void>> Write(std::span<const std::byte> p);
  Result<void> CloseWrite();
  // Abandons the request both ways (RESET_STREAM and STOP_SENDING with code); pending reads
  // and writes then fail.
  void Cancel(uint64_t code);
  // Stops reading only (STOP_SENDING with code); the request's writes go on.
  void CancelRead(uint64_t code);
  // HTTP datagrams of this request (RFC 9297 section 2.1).
  Result<void> SendDatagram(std::span<const std::byte> p);
  netio::Task<Result<std::vector<uint8_t>>> ReceiveDatagram();

  struct State;

 private:
  netio::Task<Result<void>> Fill();

  std::shared_ptr<ClientState> client_;
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<State> state_;
};

class Client {
 public:
  // Opens the control stream with our SETTINGS and starts reading the server's streams.
  static netio::Task<Result<std::shared_ptr<Client>>> New(std::shared_ptr<Connection> conn, ClientOptions options = {});
  ~Client();

  // Sends the request head; the body follows through the stream's Write.
  netio::Task<Result<std::shared_ptr<RequestStream>>> OpenRequest(Request request);
  // The server's SETTINGS, once they arrived.
  netio::Task<Result<Settings>> PeerSettings();
  Connection& Conn();
  // Why the client stopped: an HTTP/3 error of the server's streams, after which the
  // connection was closed with that error's code (RFC 9114 section 8).
  std::optional<Error> Failure() const;

  explicit Client(std::shared_ptr<ClientState> state);

 private:
  std::shared_ptr<ClientState> state_;
};

}  // namespace zelk::quic::http3
