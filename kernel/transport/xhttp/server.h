// The server half of XHTTP: one request handler under a path prefix that pairs the uploads
// and the download of a session, puts posts back in order and hands every resulting two-way
// stream to the owner's connection handler. It answers CORS preflights, checks and returns
// padding, and passes requests outside its prefix to a fallback. The HTTP/1.1 and HTTP/2
// servers that feed it are ServeXHTTP and ServeXHTTP2 (server_conn.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/context/context.h"
#include "kernel/transport/xhttp/config.h"
#include "kernel/transport/xhttp/upload_queue.h"

namespace zelk::xhttp {

// The reply side of one request, whatever HTTP version carries it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  // Sends the status and the headers; the body follows.
  virtual netio::Task<Result<void>> WriteHeader(int status) = 0;
  // Body bytes, flushed at once.
  virtual netio::Task<Result<void>> Write(std::span<const std::byte> p) = 0;
  virtual bool HeaderWritten() const = 0;
};

// A plain-text error reply: "<message>\n" with the status.
netio::Task<void> HTTPError(ResponseWriter& w, std::string_view message, int status);

using ConnHandler = std::function<netio::Task<void>(netio::ConnPtr conn)>;
using HTTPHandler = std::function<netio::Task<void>(ResponseWriter& w, Request& req)>;

class httpSession;

class ServerHandler : public std::enable_shared_from_this<ServerHandler> {
 public:
  // The range getters' errors ("invalid x-padding-bytes: %w" and its siblings).
  static Result<std::shared_ptr<ServerHandler>> New(Config cfg, ConnHandler connHandler, HTTPHandler fallback);

  // Serves one request; returns when it is fully answered (for streaming requests, when the
  // stream ends). req.BodyStream is the request body.
  netio::Task<void> ServeHTTP(ResponseWriter& w, Request& req);

  size_t Sessions() const;
  // Ends every session and the sessions' reapers (the listener is going away).
  void Close();

 private:
  ServerHandler() = default;
  std::shared_ptr<httpSession> upsertSession(const std::string& id);
  void deleteSession(const std::string& id);
  netio::Task<void> ServeStreamUp(ResponseWriter& w, Request& req, std::shared_ptr<httpSession> s, bool keepAlive);
  netio::Task<void> ServePacketUp(ResponseWriter& w, Request& req, std::shared_ptr<httpSession> s,
                                  const std::string& seq);
  netio::Task<void> ServeDownload(ResponseWriter& w, Request& req, std::shared_ptr<httpSession> s,
                                  const std::string& id);
  netio::Task<void> ServeStreamOne(ResponseWriter& w, Request& req);
  netio::Task<Result<void>> Preamble(ResponseWriter& w, bool sse);

  Config config_;
  ConnHandler conn_handler_;
  HTTPHandler http_handler_;
  Range x_padding_bytes_, sc_max_each_post_bytes_, sc_stream_up_server_secs_, sc_max_buffered_posts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<httpSession>> sessions_;
  std::shared_ptr<notify::Signal> closed_ = notify::Signal::Make();
};

// Host texts equal ignoring case and port.
bool equalHost(std::string_view a, std::string_view b);

}  // namespace zelk::xhttp
