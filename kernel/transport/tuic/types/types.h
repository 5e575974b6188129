// What both TUIC versions share: the relay modes of UDP, how a client gets its QUIC
// connection, the client interface the pool hands work to, and the strand a connection lives on.
//
// A QUIC connection of the kernel is an actor on one strand. Clients and servers here keep
// each connection with its strand and reach it only through that strand; the stream and
// packet connections they hand out hop there for every operation, so callers on any strand
// may use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/metadata.h"
#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/quic/connection.h"

namespace zelk::tuic::types {

// How UDP packets travel: each on a unidirectional stream of its own (the "quic" relay
// mode), or each in QUIC datagrams (the native mode).
enum class UdpRelayMode : uint8_t {
  Stream = 0,
  Datagram = 1,
};

// A connection and the strand it belongs to.
struct QuicLive {
  std::shared_ptr<quic::Connection> conn;
  boost::asio::any_io_executor strand;
};

// Opens a new QUIC connection to the server. Called on the strand the connection is then to
// belong to.
using DialFunc = std::function<netio::Task<Result<std::shared_ptr<quic::Connection>>>(Context)>;

// Applied to the metadata of every stream and packet a server hands over.
using Addition = std::function<void(api::Metadata&)>;
using Additions = std::vector<Addition>;
// Sets the inbound user name.
Addition WithInUser(std::string user);

// A client of one version with one QUIC connection at a time.
class Client {
 public:
  virtual ~Client() = default;
  virtual netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) = 0;
  virtual netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, api::MetadataPtr metadata) = 0;
  // Open relays and associations of the current connection.
  virtual int64_t OpenStreams() const = 0;
  virtual std::chrono::steady_clock::time_point LastVisited() const = 0;
  virtual void SetLastVisited(std::chrono::steady_clock::time_point t) = 0;
  // Ends the connection now when nothing is open, else when the last relay or association closed.
  virtual void Close() = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// "tuic: too many open streams": the client's limit is reached; the pool opens another client.
Error ErrTooManyOpenStreams();
bool IsTooManyOpenStreams(const Error& e);
// "tuic: client closed": why a closed or released client ended its connection.
inline constexpr const char* kClientClosed = "tuic: client closed";

// Application error codes of the connection's close.
inline constexpr uint64_t kCloseClient = 0xFFFFFFF0;
inline constexpr uint64_t kCloseAuthenticationFailed = 0xFFFFFFF1;
inline constexpr uint64_t kCloseAuthenticationTimeout = 0xFFFFFFF2;

// A stream connection over a QUIC stream of `live`: reads and writes run on the strand, Close
// stops reading and ends the sending side (once), then runs `after_close` if given. Read
// deadlines are emulated. The stream is released on the strand.
netio::ConnPtr NewQuicStreamConn(QuicLive live, std::shared_ptr<quic::Stream> stream,
                                 std::function<void()> after_close = nullptr);

}  // namespace zelk::tuic::types
